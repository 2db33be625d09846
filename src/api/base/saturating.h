#pragma once
// Sums of counts that stop at the type's bounds instead of wrapping: counts
// from the engine or a stored file can be anything their field holds.
#include <limits>
#include <type_traits>

template <class T>
constexpr T sat_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}
