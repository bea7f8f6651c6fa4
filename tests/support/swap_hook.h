// Replaces a leaf seam of the platform (a function variable bound at start) for one scope and puts
// the old value back when the scope ends, however the test leaves it (header-only).
//
//   SwapHook<decltype(config::randomRead)> no_entropy(config::randomRead, failingRead);
#pragma once

#include <utility>

namespace velto::testing {

template <typename T>
class SwapHook {
 public:
  SwapHook(T& slot, T value) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(value); }
  ~SwapHook() { slot_ = std::move(saved_); }
  SwapHook(const SwapHook&) = delete;
  SwapHook& operator=(const SwapHook&) = delete;

 private:
  T& slot_;
  T saved_;
};

}  // namespace velto::testing
