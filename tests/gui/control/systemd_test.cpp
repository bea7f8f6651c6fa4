// The systemd backend of the service manager over a private D-Bus bus, on which the test serves
// a stand-in "org.freedesktop.systemd1": the manager's LoadUnit and the unit's properties, as
// systemd answers them. The queries run on a thread without an event loop, as the workers'
// requests do; the stand-in answers on the test's main thread.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTest>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gui/control/service_manager.h"
#include "gui/control/transport.h"
#include "support/child_process.h"
#include "support/fake_control_daemon.h"
#include "support/gui/private_bus.h"
#include "support/test_support.h"
#include "support/unix_socket.h"

namespace velto::gui {
namespace {

using namespace ControlClient;

constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/veltod_2eservice";

// What systemd holds of the one unit it knows; a unit of another name is "not-found", as systemd
// loads a unit object for any name.
struct UnitRecord {
  QString loadState = "loaded";
  QString activeState = "active";
  QVariant mainPid = QVariant::fromValue(0u);
  QVariant result;          // not served when invalid
  QVariant execMainStatus;  // not served when invalid
  QVariant freezerState;    // not served when invalid, as by a systemd without a freezer
  bool denied = false;      // every call refused as the bus's policy would
  QString startError;       // the error name StartUnit answers; empty: a job
};

class StandInSystemd : public QDBusVirtualObject {
 public:
  explicit StandInSystemd(UnitRecord unit) : unit_(std::move(unit)) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& msg, const QDBusConnection& bus) override {
    const QList<QVariant> args = msg.arguments();
    if (unit_.denied) {
      bus.send(msg.createErrorReply(QDBusError::AccessDenied, "refused by the stand-in"));
      return true;
    }
    if (msg.interface() == "org.freedesktop.systemd1.Manager" && msg.member() == "LoadUnit" &&
        args.size() == 1) {
      const QString path = args[0].toString() == "veltod.service"
                               ? kUnitPath
                               : "/org/freedesktop/systemd1/unit/other";
      bus.send(msg.createReply(QVariant::fromValue(QDBusObjectPath(path))));
      return true;
    }
    if (msg.interface() == "org.freedesktop.systemd1.Manager" && msg.member() == "StartUnit" &&
        args.size() == 2) {
      startCalls_.push_back(args[0].toString() + " " + args[1].toString() +
                            (msg.isInteractiveAuthorizationAllowed() ? " interactive" : ""));
      if (!unit_.startError.isEmpty()) {
        bus.send(msg.createErrorReply(unit_.startError, "refused by the stand-in"));
      } else if (args[0].toString() != "veltod.service") {
        bus.send(msg.createErrorReply("org.freedesktop.systemd1.NoSuchUnit", "no such unit"));
      } else {
        bus.send(msg.createReply(
            QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/job/7"))));
      }
      return true;
    }
    if (msg.interface() == "org.freedesktop.DBus.Properties" && msg.member() == "Get" &&
        args.size() == 2) {
      const bool ours = msg.path() == kUnitPath;
      const QString name = args[1].toString();
      QVariant value;
      if (name == "LoadState") value = ours ? unit_.loadState : QString("not-found");
      if (name == "ActiveState") value = ours ? unit_.activeState : QString("inactive");
      if (name == "MainPID") value = ours ? unit_.mainPid : QVariant::fromValue(0u);
      if (name == "Result" && ours) value = unit_.result;
      if (name == "ExecMainStatus" && ours) value = unit_.execMainStatus;
      if (name == "FreezerState" && ours) value = unit_.freezerState;
      if (value.isValid()) {
        bus.send(msg.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
      }
    }
    bus.send(msg.createErrorReply(QDBusError::UnknownMethod, "not served by the stand-in"));
    return true;
  }

  // "<unit> <mode>[ interactive]" of each StartUnit, read once the call has been answered.
  QStringList startCalls() const { return startCalls_; }

 private:
  UnitRecord unit_;
  QStringList startCalls_;
};

// The stand-in on its own connection of the bus, for the object's life.
class ServedSystemd {
 public:
  ServedSystemd(const QString& address, UnitRecord unit)
      : bus_(QDBusConnection::connectToBus(address, "standin")), object_(std::move(unit)) {
    ok_ = bus_.registerVirtualObject("/org/freedesktop/systemd1", &object_,
                                     QDBusConnection::SubPath) &&
          bus_.registerService("org.freedesktop.systemd1");
  }
  ~ServedSystemd() {
    bus_.unregisterService("org.freedesktop.systemd1");
    bus_.unregisterObject("/org/freedesktop/systemd1", QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus("standin");
  }
  bool ok() const { return ok_; }
  QStringList startCalls() const { return object_.startCalls(); }

 private:
  QDBusConnection bus_;
  StandInSystemd object_;
  bool ok_ = false;
};

// Runs f on a thread of its own while this thread serves the bus.
template <typename F>
auto OnWorker(F f) {
  decltype(f()) result{};
  std::atomic<bool> done = false;
  std::thread worker([&] {
    result = f();
    done = true;
  });
  const bool finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
  worker.join();
  EXPECT_TRUE(finished);
  return result;
}

struct Query {
  std::optional<ServiceUnitState> state;
  QString error;
};

TEST(GuiSystemd, QueriesTheUnitOverDBus) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "client");
  ASSERT_TRUE(client.isConnected());
  const SystemdServiceManager systemd(client);
  struct Case {
    const char* name;
    std::optional<UnitRecord> unit;  // none: no systemd on the bus
    const char* unitName;
    std::optional<ServiceUnitState> want;
    const char* errorPart;
  };
  const Case cases[] = {
      {"running", UnitRecord{.mainPid = QVariant::fromValue(4242u)}, "veltod.service",
       ServiceUnitState{"active", 4242}, ""},
      {"stopped", UnitRecord{.activeState = "inactive"}, "veltod.service",
       ServiceUnitState{"inactive", 0}, ""},
      {"not loaded", UnitRecord{}, "other.service", std::nullopt, "not loaded (not-found)"},
      {"masked", UnitRecord{.loadState = "masked"}, "veltod.service", std::nullopt,
       "not loaded (masked)"},
      {"MainPID of another type", UnitRecord{.mainPid = QVariant::fromValue(QString("4242"))},
       "veltod.service", std::nullopt, "MainPID"},
      {"no systemd", std::nullopt, "veltod.service", std::nullopt,
       "org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  for (const Case& c : cases) {
    std::optional<ServedSystemd> served;
    if (c.unit) {
      served.emplace(bus.address(), *c.unit);
      ASSERT_TRUE(served->ok()) << c.name;
    }
    const Query q = OnWorker([&] {
      Query out;
      out.state = systemd.queryService(c.unitName, 5000, &out.error);
      return out;
    });
    EXPECT_EQ(q.state, c.want) << c.name;
    if (c.want) {
      EXPECT_TRUE(q.error.isEmpty()) << c.name;
    } else {
      EXPECT_TRUE(q.error.contains(c.errorPart)) << c.name << ": " << q.error.toStdString();
    }
  }
  QDBusConnection::disconnectFromBus("client");
}

// The service's status in the service manager's shape, each row of the mapping from systemd's
// words, and the query errors' codes.
TEST(GuiSystemd, DaemonServiceStatusMapping) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "mapping");
  ASSERT_TRUE(client.isConnected());
  const SystemdServiceManager systemd(client);
  const QVariant pid = QVariant::fromValue(4242u);
  struct Case {
    const char* name;
    std::optional<UnitRecord> unit;  // none: no systemd on the bus
    quint32 code;
    ServiceStatusRecord want;
  };
  const Case cases[] = {
      {"inactive", UnitRecord{.activeState = "inactive"}, 0, {.currentState = 1}},
      {"failed with an exit code",
       UnitRecord{.activeState = "failed",
                  .result = QString("exit-code"),
                  .execMainStatus = QVariant::fromValue(3)},
       0,
       {.currentState = 1, .win32ExitCode = 1066, .serviceSpecificExitCode = 3}},
      {"failed by a signal",
       UnitRecord{.activeState = "failed",
                  .result = QString("signal"),
                  .execMainStatus = QVariant::fromValue(9)},
       0,
       {.currentState = 1, .win32ExitCode = 1067}},
      {"activating", UnitRecord{.activeState = "activating"}, 0, {.currentState = 2}},
      {"deactivating",
       UnitRecord{.activeState = "deactivating", .mainPid = pid},
       0,
       {.currentState = 3, .processId = 4242}},
      {"active",
       UnitRecord{.mainPid = pid, .freezerState = QString("running")},
       0,
       {.currentState = 4, .processId = 4242}},
      {"reloading",
       UnitRecord{.activeState = "reloading", .mainPid = pid},
       0,
       {.currentState = 4, .processId = 4242}},
      {"freezing",
       UnitRecord{.mainPid = pid, .freezerState = QString("freezing")},
       0,
       {.currentState = 6, .processId = 4242}},
      {"frozen",
       UnitRecord{.mainPid = pid, .freezerState = QString("frozen")},
       0,
       {.currentState = 7, .processId = 4242}},
      {"another word", UnitRecord{.activeState = "maintenance"}, 0, {.currentState = 0}},
      {"not found", UnitRecord{.loadState = "not-found"}, 1060, {}},
      {"refused", UnitRecord{.denied = true}, 5, {}},
      {"no systemd", std::nullopt, 1722, {}},
  };
  for (const Case& c : cases) {
    std::optional<ServedSystemd> served;
    if (c.unit) {
      served.emplace(bus.address(), *c.unit);
      ASSERT_TRUE(served->ok()) << c.name;
    }
    const auto got = OnWorker([&] {
      ServiceStatusRecord status{.currentState = 99};
      const quint32 code = queryDaemonServiceStatus(systemd, 5000, &status);
      return std::pair{code, status};
    });
    EXPECT_EQ(got.first, c.code) << c.name;
    EXPECT_EQ(got.second, c.want) << c.name;
  }
  QDBusConnection::disconnectFromBus("mapping");
}

// The start: a refusal by polkit (either error name) is access denied, so that the recovery turns
// to the elevated helper; no password prompt is asked for over the bus.
TEST(GuiSystemd, StartMapsTheRefusals) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  QDBusConnection client = QDBusConnection::connectToBus(bus.address(), "start");
  ASSERT_TRUE(client.isConnected());
  const SystemdServiceManager systemd(client);
  const struct {
    const char* name;
    std::optional<UnitRecord> unit;
    const char* unitName;
    quint32 code;
  } cases[] = {
      {"taken", UnitRecord{.activeState = "inactive"}, "veltod.service", 0},
      {"already active", UnitRecord{}, "veltod.service", 0},
      {"access denied", UnitRecord{.startError = "org.freedesktop.DBus.Error.AccessDenied"},
       "veltod.service", 5},
      {"interactive authorisation required",
       UnitRecord{.startError = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"},
       "veltod.service", 5},
      {"no such unit", UnitRecord{}, "other.service", 1060},
      {"masked", UnitRecord{.startError = "org.freedesktop.systemd1.UnitMasked"}, "veltod.service",
       1722},
      {"no systemd", std::nullopt, "veltod.service", 1722},
  };
  for (const auto& c : cases) {
    std::optional<ServedSystemd> served;
    if (c.unit) {
      served.emplace(bus.address(), *c.unit);
      ASSERT_TRUE(served->ok()) << c.name;
    }
    const auto got = OnWorker([&] {
      QString error;
      const quint32 code = systemd.startService(c.unitName, 5000, &error);
      return std::pair{code, error};
    });
    EXPECT_EQ(got.first, c.code) << c.name;
    EXPECT_EQ(got.second.isEmpty(), c.code == 0) << c.name << ": " << got.second.toStdString();
    if (served) {
      EXPECT_EQ(served->startCalls(), QStringList{QString(c.unitName) + " replace"}) << c.name;
    }
  }
  QDBusConnection::disconnectFromBus("start");
}

TEST(GuiSystemd, NotConnectedFailsAtOnce) {
  const SystemdServiceManager systemd(
      QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "nowhere"));
  QString error;
  EXPECT_EQ(systemd.queryService(daemonServiceUnit(), 5000, &error), std::nullopt);
  EXPECT_EQ(error, "no D-Bus connection");
  QDBusConnection::disconnectFromBus("nowhere");
}

// sendRequest with no service manager of its own asks systemd on the system bus: here the
// private bus stands for it, so the check passes for the stand-in's MainPID (this process, which
// serves the socket), fails for a forked child's pid and fails with no systemd on the bus.
TEST(GuiSystemd, ContentRouteCheckedAgainstTheSystemBus) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  // Read by the system bus connection when it is first made, which no earlier step did.
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8().constData(), 1), 0);
  testing::TempDir dir;
  testing::FakeControlDaemon daemon((dir / "control.sock").string());
  daemon.On("POST", "/v1/profiles/read-content",
            testing::FakeControlDaemon::Raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  ScopedSocketOpener seam([&](const QString&) {
    return OpenedSocket{.fd = testing::ConnectUnix(daemon.path()), .error = 0};
  });
  const pid_t child = testing::Spawn({"sleep", "300"});
  ASSERT_GT(child, 0);
  struct Case {
    const char* name;
    std::optional<pid_t> mainPid;  // none: no systemd
    bool passes;
  };
  const Case cases[] = {
      {"this process", ::getpid(), true},
      {"a forked child", child, false},
      {"no systemd", std::nullopt, false},
  };
  for (const Case& c : cases) {
    daemon.ClearLog();
    std::optional<ServedSystemd> served;
    if (c.mainPid) {
      served.emplace(bus.address(),
                     UnitRecord{.mainPid = QVariant::fromValue(static_cast<uint>(*c.mainPid))});
      ASSERT_TRUE(served->ok()) << c.name;
    }
    QString error;
    const ControlReply r = OnWorker([&] {
      return sendRequest(defaultControlAddress(), "POST", "/v1/profiles/read-content",
                         R"({"profile":"p1"})", 5000, &error);
    });
    EXPECT_EQ(r.status, c.passes ? 200 : 0) << c.name;
    EXPECT_EQ(error, c.passes ? "" : "Could not verify the Velto service.") << c.name;
    EXPECT_EQ(daemon.Log().size(), c.passes ? 1u : 0u) << c.name;
  }
  ::kill(child, SIGTERM);
  EXPECT_EQ(testing::WaitExit(child), -SIGTERM);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace velto::gui
