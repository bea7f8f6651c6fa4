// A private D-Bus message bus for the GUI's tests (header-only): a `dbus-daemon` of its own on a
// socket in a temporary folder, ended and waited for on destruction.
//
//   PrivateBus bus;
//   QDBusConnection c = QDBusConnection::connectToBus(bus.address(), "client");
#pragma once

#include <signal.h>
#include <unistd.h>

#include <QString>

#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::testing {

class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = (dir_ / "bus.conf").string();
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // The address is printed once the bus listens.
    Result<PipedChild> child =
        SpawnPiped({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
                   true, dir_ / "bus.log");
    if (!child) return;
    pid_ = child->pid;
    ::close(child->stdin_fd);
    std::string line;
    char c = 0;
    while (::read(child->stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(child->stdout_fd);
    address_ = QString::fromStdString(line);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    WaitExit(pid_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the bus did not start.
  const QString& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  QString address_;
};

}  // namespace velto::testing
