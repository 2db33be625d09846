#pragma once
// NoDestructor<T>: a T built in place and never destroyed. Every static
// object (namespace scope, static member or function-local static) that a
// thread other than main may reach is a NoDestructor or trivially
// destructible: detached threads may still run while static destructors do.
//
//   namespace { NoDestructor<std::string> name_value("x"); }
//   std::string& name = *name_value;        // what the header declares
//
//   static NoDestructor<std::mutex> m;       // function-local: built on first use
#include <new>
#include <utility>

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
