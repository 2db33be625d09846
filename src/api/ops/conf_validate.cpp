/*
 * Checks a service.conf map, stopping at the first broken rule with its message in err. Integer
 * keys with a range are checked one by one in check_order. Then come the rules across keys:
 * distinct ports, paging for parallel slots, a KV pool cap, and RoPE scaling values read as
 * non-negative numbers.
 */
#include "ops/conf_validate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "base/no_destructor.h"
#include "ops/conf_keys.h"
#include "platform/parse_int.h"

namespace {

// The keys with a range, in the order they are checked.
const std::vector<const ConfKey*>& ranged_keys() {
  // Built once on first use and never destroyed. By the table's check_order values, the order is
  // ENGINE_PORT, API_PORT, MAX_CONTEXT, PARALLEL, KV_PAGED, KV_POOL_TOKENS, PREFILL_CHUNK,
  // KVSNAP_MAX_GB, ROPE_ORIGINAL_CTX.
  static const NoDestructor<std::vector<const ConfKey*>> rows([] {
    std::vector<const ConfKey*> out;
    for (const ConfKey& row : kConfKeys)
      if (row.min <= row.max) out.push_back(&row);
    std::ranges::sort(out, {}, &ConfKey::check_order);
    return out;
  }());
  return *rows;
}

// The key's value or fallback, held to the key's range.
bool check_int(const ConfMap& conf, const ConfKey& row, int32_t& out, std::string& err) {
  const std::string key = row.name;
  std::string text = conf_get(conf, row.name, "");
  int32_t v = row.number;
  if (!text.empty()) {
    auto r = platform::parse_int32(text);
    if (!r.whole(text)) {
      err = key + " must be an integer (got \"" + text + "\")";
      return false;
    }
    v = r.value;
  }
  // The default is held to the range too, and an empty value counts as unset.
  if (v < row.min || v > row.max) {
    err = key + " must be in [" + std::to_string(row.min) + ", " + std::to_string(row.max) + "]";
    return false;
  }
  out = v;
  return true;
}

}  // namespace

bool parse_nonneg_double(const std::string& text, double& out) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  // strtod skips leading whitespace, so " 1.5" passes while "1.5 " fails; "inf" and an overflowing
  // "1e999" pass as infinity.
  if (end == begin || static_cast<size_t>(end - begin) != text.size()) return false;
  if (std::isnan(v) || v < 0) return false;
  out = v;
  return true;
}

bool validate_service_conf(const ConfMap& conf, std::string& err) {
  std::map<std::string_view, int32_t> value;
  for (const ConfKey* row : ranged_keys()) {
    // value[row->name] creates the entry before check_int fills it, so once the loop completes
    // every ranged key has one and the at() calls below find all seven.
    if (!check_int(conf, *row, value[row->name], err)) return false;
  }
  const int32_t engine_port = value.at("ENGINE_PORT"), api_port = value.at("API_PORT"),
                max_ctx = value.at("MAX_CONTEXT"), parallel = value.at("PARALLEL"), kv_paged = value.at("KV_PAGED"),
                kv_pool = value.at("KV_POOL_TOKENS"), orig_ctx = value.at("ROPE_ORIGINAL_CTX");
  auto fail = [&](const std::string& msg) {
    err = msg;
    return false;
  };
  if (engine_port == api_port) return fail("ENGINE_PORT and API_PORT must differ");
  if (parallel >= 2 && kv_paged == 0) return fail("PARALLEL>1 requires KV_PAGED=1");
  // The pool is the larger of MAX_CONTEXT and KV_POOL_TOKENS: 262144 and 0 pass, while 262144 and
  // 600000 fail.
  int32_t pool = max_ctx > kv_pool ? max_ctx : kv_pool;
  if (pool > 524288)
    return fail("effective KV pool " + std::to_string(pool) + " tokens exceeds the 512K (524288) limit");
  double factor, beta_fast, beta_slow;
  if (!parse_nonneg_double(conf_text(conf, "ROPE_FACTOR"), factor))
    return fail("ROPE_FACTOR must be a non-negative number");
  if (!parse_nonneg_double(conf_text(conf, "ROPE_BETA_FAST"), beta_fast) ||
      !parse_nonneg_double(conf_text(conf, "ROPE_BETA_SLOW"), beta_slow))
    return fail("ROPE_BETA_FAST / ROPE_BETA_SLOW must be non-negative numbers");
  if (factor < 1 || beta_slow > beta_fast || beta_slow == 0)
    return fail("ROPE_FACTOR must be >=1, beta_fast >= beta_slow > 0");
  // Only a factor above 1 bounds MAX_CONTEXT: factor 4 with ROPE_ORIGINAL_CTX 262144 allows up to
  // 1048576, while factor 1 skips the check.
  if (factor > 1 && static_cast<double>(max_ctx) > factor * static_cast<double>(orig_ctx))
    return fail("MAX_CONTEXT exceeds ROPE_FACTOR*ROPE_ORIGINAL_CTX (YaRN limit)");
  return true;
}
