/*
 * Compile-time checks of sat_add: int64_t and uint64_t sums that would pass either bound stop at
 * it, other sums stay exact, and 4294967295u plus itself gives 8589934590, so nothing truncates to
 * 32 bits; a failure stops the build.
 */
#include <cstdint>
#include <limits>

#include "base/saturating.h"

namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Sums at and past either bound stop there; the rest are plain sums.
static_assert(sat_add<int64_t>(kMax64, kMax64) == kMax64 && sat_add<int64_t>(kMax64, 1) == kMax64);
static_assert(sat_add<int64_t>(kMin64, -1) == kMin64 && sat_add<int64_t>(kMax64, kMin64) == -1);
static_assert(sat_add<int64_t>(kMax64 - 1, 1) == kMax64 && sat_add<int64_t>(2, -5) == -3);
static_assert(sat_add<uint64_t>(kMaxU64 - 4, 5) == kMaxU64 && sat_add<uint64_t>(kMaxU64 - 5, 4) == kMaxU64 - 1);
static_assert(sat_add<uint64_t>(4294967295u, 4294967295u) == 8589934590u);

}  // namespace
