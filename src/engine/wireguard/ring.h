// A FIFO of pointers on one growing array: once it has grown to the largest backlog it sees, push
// and pop allocate nothing (a deque allocates and frees a block every few dozen entries).
// Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <vector>

namespace velto::wireguard {

template <typename T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return items_[head_]; }
  void push_back(T v) {
    if (size_ == items_.size()) Grow();
    items_[(head_ + size_) % items_.size()] = v;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % items_.size();
    --size_;
  }
  // Calls fn on every entry, oldest first, and empties the ring.
  template <typename F>
  void drain(F fn) {
    while (!empty()) {
      T v = front();
      pop_front();
      fn(v);
    }
  }

 private:
  void Grow() {
    std::vector<T> bigger(items_.empty() ? 64 : items_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = items_[(head_ + i) % items_.size()];
    items_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> items_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace velto::wireguard
