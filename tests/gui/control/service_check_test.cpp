// The service check of the profile-content routes: on the service's address the peer's process
// must be the main process of the active veltod.service, as the service manager reports it;
// every way that fails, or cannot be learnt, closes the socket before a byte is written.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/control/transport.h"
#include "support/child_process.h"
#include "support/fake_control_daemon.h"
#include "support/gui/fake_service_manager.h"
#include "support/test_support.h"
#include "support/unix_socket.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using testing::FakeServiceManager;

constexpr char kUnverified[] = "Could not verify the Velto service.";

struct ServiceAddress {
  testing::TempDir dir;
  testing::FakeControlDaemon daemon{(dir / "control.sock").string()};
  // The service's address reaches the fake daemon, served by this process.
  ScopedSocketOpener seam{[this](const QString& address) {
    if (address != defaultControlAddress()) return OpenedSocket{.fd = -1, .error = ENOENT};
    return OpenedSocket{.fd = testing::ConnectUnix(daemon.path()), .error = 0};
  }};

  ServiceAddress() {
    for (const char* path : {"/v1/profiles/read-content", "/v1/profiles/update-content",
                             "/v1/profiles/import-content", "/v1/profiles/metadata"}) {
      daemon.On("POST", path,
                testing::FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    }
  }
};

TEST(GuiServiceCheck, ContentRoutesNeedTheServicesMainProcess) {
  // A real process other than the one serving the socket.
  const pid_t child = testing::Spawn({"sleep", "300"});
  ASSERT_GT(child, 0);
  const pid_t self = ::getpid();
  struct Case {
    const char* name;
    const char* path;
    FakeServiceManager::Step step;
    bool passes;
    int queries;
  };
  const Case cases[] = {
      {"read", "/v1/profiles/read-content", FakeServiceManager::Running(self), true, 1},
      {"update", "/v1/profiles/update-content", FakeServiceManager::Running(self), true, 1},
      {"import", "/v1/profiles/import-content", FakeServiceManager::Running(self), true, 1},
      {"another process", "/v1/profiles/read-content", FakeServiceManager::Running(child), false,
       1},
      {"no main process", "/v1/profiles/update-content", FakeServiceManager::Running(0), false, 1},
      {"activating", "/v1/profiles/read-content", FakeServiceManager::State("activating", self),
       false, 1},
      {"deactivating", "/v1/profiles/import-content",
       FakeServiceManager::State("deactivating", self), false, 1},
      {"no systemd", "/v1/profiles/read-content",
       FakeServiceManager::Failure("org.freedesktop.DBus.Error.ServiceUnknown"), false, 1},
      {"not loaded", "/v1/profiles/import-content",
       FakeServiceManager::Failure("veltod.service is not loaded (not-found)"), false, 1},
      // Only the three routes are checked, and the path must be one exactly.
      {"metadata", "/v1/profiles/metadata", FakeServiceManager::Failure("no systemd"), true, 0},
  };
  for (const Case& c : cases) {
    ServiceAddress service;
    FakeServiceManager services({c.step});
    QString error = "untouched";
    const ControlReply r = sendRequest(defaultControlAddress(), "POST", c.path,
                                       R"({"profile":"p1"})", 5000, &error, nullptr, &services);
    EXPECT_EQ(services.Queries(), c.queries) << c.name;
    if (c.passes) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(error, "untouched") << c.name;
      EXPECT_EQ(service.daemon.Log(),
                (std::vector<std::string>{"POST " + std::string(c.path) + R"( {"profile":"p1"})"}))
          << c.name;
      if (c.queries > 0) {
        EXPECT_EQ(services.Units(), std::vector<QString>{"veltod.service"});
      }
    } else {
      EXPECT_EQ(error, kUnverified) << c.name;
      EXPECT_EQ(r, ControlReply{}) << c.name;
      EXPECT_TRUE(service.daemon.Log().empty()) << c.name;
    }
  }
  ::kill(child, SIGTERM);
  EXPECT_EQ(testing::WaitExit(child), -SIGTERM);
}

// The check belongs to the service's address: a daemon on another address (a developer's own)
// is the caller's or root's already, and no service manager is asked.
TEST(GuiServiceCheck, OtherAddressesAreNotChecked) {
  testing::TempDir dir;
  testing::FakeControlDaemon daemon((dir / "user.sock").string());
  daemon.On("POST", "/v1/profiles/read-content",
            testing::FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  FakeServiceManager services({FakeServiceManager::Failure("no systemd")});
  QString error;
  const ControlReply r =
      sendRequest(QString::fromStdString(daemon.path()), "POST", "/v1/profiles/read-content",
                  R"({"profile":"p1"})", 5000, &error, nullptr, &services);
  EXPECT_EQ(r.status, 200) << error.toStdString();
  EXPECT_EQ(services.Queries(), 0);
}

}  // namespace
}  // namespace velto::gui
