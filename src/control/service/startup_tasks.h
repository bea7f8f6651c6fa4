// What runs once when the daemon starts: the kill-switch reconcile before the server serves, then
// as a worker of its own the packet repair, the release check and the auto-connect, each to its
// end before the next. Every failure is logged and ends only its own task.
//
// Owns nothing and keeps no lock. Callbacks (Parent), with nothing of this component held: why
// the reconcile is not tried, the kill-switch repair, whether the packet repair is to run and the
// repair itself, the release check, the auto-connect's start, the log.
//
// Threads: all three are coroutines on the pool. KillSwitchReconcile and PacketRepair await their
// repairs; RunPostKillSwitch awaits the packet repair, runs the release check's start on the
// pool's blocking side and awaits the auto-connect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "state/killswitch.h"
#include "state/results.h"

namespace velto::control {

class startupTasks {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    // Why this process cannot change the packet filter; empty when it can.
    virtual std::string startupKillSwitchUnavailable() = 0;
    virtual boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
    startupRepairKillSwitch(Context ctx) = 0;
    // Whether the packet repair is to run: a packet controller and no packet tunnel running yet.
    virtual bool startupPacketRepairEnabled() = 0;
    virtual boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> startupRepairVPN(
        Context ctx) = 0;
    virtual void startupUpdateCheck(const Context& ctx) = 0;
    virtual boost::asio::awaitable<void> startupAutoConnect(Context ctx) = 0;
    // The pool whose blocking side runs the repair and the release check.
    virtual IoPool& startupPool() = 0;
    virtual void startupLog(std::string_view level, std::string_view message) = 0;
  };

  explicit startupTasks(Parent& parent) : parent_(parent) {}
  startupTasks(const startupTasks&) = delete;
  startupTasks& operator=(const startupTasks&) = delete;

  // Before the server serves: the kill-switch guard reinstalled for the stored setting.
  boost::asio::awaitable<void> KillSwitchReconcile(Context ctx);
  // After the server serves, as a worker of its own: packet repair, release check, auto-connect.
  boost::asio::awaitable<void> RunPostKillSwitch(Context ctx);
  // The network a crashed run left behind, repaired unless a packet tunnel already runs.
  boost::asio::awaitable<void> PacketRepair(Context ctx);

 private:
  Parent& parent_;
};

}  // namespace velto::control
