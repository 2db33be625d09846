// The float patch values of one picture, as the engine takes them. Large
// ones live in the image path's arena (see image_input_internal.h), whose
// pages the next picture reuses once these are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace image_detail {

void* scratch_alloc_raw(size_t size);
void scratch_free(void* p);

// Image scratch memory for a vector. An element made without a value is left
// uninitialised: the patch layout writes every value after sizing.
template <typename T>
struct ScratchAllocator {
  using value_type = T;
  ScratchAllocator() = default;
  template <typename U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = n <= SIZE_MAX / sizeof(T) ? scratch_alloc_raw(n * sizeof(T)) : nullptr;
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { scratch_free(p); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ScratchAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace image_detail

using ImagePixels = std::vector<float, image_detail::ScratchAllocator<float>>;
