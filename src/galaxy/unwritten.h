// Room for values left unwritten until the threads that fill them write them,
// so that they, not the thread that makes the room, touch its pages first.
//
// Memory not touched yet costs a page fault every 4 KiB, several microseconds
// here. Kept from one use to the next while the size stays; whoever reads a
// value wrote it first.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace tirvanox::detail {

template <class T>
class Unwritten {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  void resize(std::size_t count) {
    if (count == count_) return;
    data_.reset(count > 0 ? static_cast<T*>(::operator new(count * sizeof(T))) : nullptr);
    count_ = count;
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }
  std::size_t size() const { return count_; }

 private:
  struct Free {
    void operator()(T* values) const { ::operator delete(values); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t count_ = 0;
};

}  // namespace tirvanox::detail
