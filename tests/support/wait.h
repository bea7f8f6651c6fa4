// Waiting, in real time, for a state that another thread or process reaches and that the code or
// a peer exposes (a counter, an event line, a file). Never a way to let time pass: a test that
// must show that something did not happen shows it on the fake clock or by what came after.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velto::testing {

// Polls cond until it holds or `limit` has passed; whether it held. The limit only bounds a
// failing test: a loaded machine may take long, so it is generous.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velto::testing
