// One shared value that many threads read and replace: a shared_ptr behind a short mutex.
//
// In place of std::atomic<std::shared_ptr<T>>: libstdc++ 12's lock-bit implementation releases
// its lock with relaxed order on load, so a load is not ordered before the next store, and
// ThreadSanitizer rightly reports the pair as a race. A replaced value is released after the
// lock is dropped, so a destructor never runs under it.
//
//   SharedSlot<const Table> table;
//   table.store(std::make_shared<const Table>(...));
//   std::shared_ptr<const Table> t = table.load();
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velto {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> next) { (void)exchange(std::move(next)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lk(mu_);
    value_.swap(next);
    return next;
  }
  // Replaces the value when it is still expected (the same pointer); otherwise expected becomes
  // the current value. No spurious failure.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;
    std::lock_guard lk(mu_);
    if (value_ != expected) {
      expected = value_;
      return false;
    }
    old = std::exchange(value_, std::move(desired));
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
};

}  // namespace velto
