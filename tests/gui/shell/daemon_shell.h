// A shell with real workers over the fake control daemon, not started (so no version or status
// request of its own goes out, and the daemon gate is open): what a request family sends is
// exactly the daemon's request log, bodies byte for byte.
#pragma once

#include <QTest>

#include <string>
#include <vector>

#include "shell_fixture.h"
#include "support/fake_control_daemon.h"

namespace velto::gui::shelltest {

using ::velto::testing::FakeControlDaemon;
using ::velto::testing::ScriptedReply;

class DaemonShell : public ShellFixture {
 protected:
  DaemonShell() : daemon_((folders_ / "control.sock").string()) {}

  // The face log starts empty after the shell's construction.
  std::unique_ptr<VeltoAppShell> make() {
    auto shell = makeShell({.controlAddress = QString::fromStdString(daemon_.path()),
                            .serviceRecoveryEnabled = false},
                           true);
    log_->lines.clear();
    return shell;
  }
  // A JSON body as the daemon writes it.
  static ScriptedReply json(std::string body, int status = 200) {
    return {.status = status, .body = std::move(body), .content_type = "application/json"};
  }
  static ScriptedReply held(std::string body) {
    ScriptedReply r = json(std::move(body));
    r.hold = true;
    return r;
  }
  // Runs the GUI thread's events until the daemon has seen n requests.
  bool waitRequests(size_t n) {
    return QTest::qWaitFor([&] { return daemon_.Log().size() >= n; }, 30000);
  }
  // Runs the GUI thread's events until the face log holds the line.
  bool waitLine(const QString& line) {
    return QTest::qWaitFor([&] { return log_->lines.contains(line); }, 30000);
  }
  std::vector<std::string> requestLog() const { return daemon_.Log(); }
  // The log without the catalog's requests, which answers of status and connect set off.
  std::vector<std::string> requestLogWithoutCatalog() const {
    std::vector<std::string> out;
    for (const std::string& line : daemon_.Log()) {
      if (line.find(" /v1/nodes") == std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Runs the GUI thread's events until a request line has arrived.
  bool waitRequest(const std::string& line) {
    return QTest::qWaitFor(
        [&] {
          const auto log = daemon_.Log();
          return std::find(log.begin(), log.end(), line) != log.end();
        },
        30000);
  }

  FakeControlDaemon daemon_;
};

inline const char kRunning[] = R"({"daemon_state":"running","auth_state":"logged_in"})";
inline const char kConnected101[] =
    R"({"daemon_state":"running","auth_state":"logged_in","tunnel_state":"connected",)"
    R"("connected_node":{"id":"101","name":"Tokyo","region":"JP"}})";
inline const char kDisconnected[] =
    R"({"daemon_state":"running","auth_state":"logged_in","tunnel_state":"disconnected"})";

}  // namespace velto::gui::shelltest
