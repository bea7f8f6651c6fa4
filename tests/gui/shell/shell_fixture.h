// The shell tests' scaffolding: a temporary HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR for every
// test (the preferences' INI file among them), the recording faces, recording workers or real
// ones, and a capture of the Qt message log.
#pragma once

#include <QCoreApplication>
#include <QMutex>
#include <QSettings>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "gui/shell/app_shell.h"
#include "recording_worker.h"
#include "shell_peer.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/shell_faces.h"
#include "support/test_support.h"

namespace velto::gui::shelltest {

// Every message of the Qt log while it lives.
class MessageCapture {
 public:
  MessageCapture() {
    instance() = this;
    previous_ = qInstallMessageHandler(&MessageCapture::handle);
  }
  ~MessageCapture() {
    qInstallMessageHandler(previous_);
    instance() = nullptr;
  }
  QStringList lines() const {
    QMutexLocker lock(&mu_);
    return lines_;
  }
  bool contains(const QString& text) const {
    for (const QString& l : lines()) {
      if (l.contains(text)) return true;
    }
    return false;
  }

 private:
  static MessageCapture*& instance() {
    static MessageCapture* current = nullptr;
    return current;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (MessageCapture* c = instance()) {
      QMutexLocker lock(&c->mu_);
      c->lines_ << text;
    }
  }
  mutable QMutex mu_;
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

// The user's folders of one test.
class UserFolders {
 public:
  UserFolders() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config());
  }
  QString config() const { return QString::fromStdString((dir_ / "config").string()); }
  QString runtime() const { return QString::fromStdString((dir_ / "run").string()); }
  std::filesystem::path path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  ::velto::testing::TempDir dir_;
};

inline QString roleName(ShellWorkerRole role) {
  switch (role) {
    case ShellWorkerRole::Request:
      return "request";
    case ShellWorkerRole::Catalog:
      return "catalog";
    case ShellWorkerRole::UpdateCheck:
      return "updateCheck";
    case ShellWorkerRole::UpdateDownload:
      return "updateDownload";
    case ShellWorkerRole::Traffic:
      return "traffic";
    case ShellWorkerRole::Recovery:
      return "recovery";
  }
  return {};
}

// The tests' parts of a shell: the recording faces, no system tray and, unless workers is null,
// recording workers (each kept in *workers by its role); with a null workers, real ones.
class TestShellParts : public ShellParts {
 public:
  TestShellParts(std::shared_ptr<::velto::testing::FaceLog> log,
                 ::velto::testing::RecordingTray** tray,
                 ::velto::testing::RecordingWindows** windows,
                 std::map<ShellWorkerRole, RecordingWorker*>* workers)
      : log_(std::move(log)), tray_(tray), windows_(windows), workers_(workers) {}

  ControlWorker* makeWorker(ShellWorkerRole role, const QString& address) override {
    if (workers_ == nullptr) return ShellParts::makeWorker(role, address);
    auto* w = new RecordingWorker(roleName(role));
    (*workers_)[role] = w;
    return w;
  }
  ShellTray* makeTray(AppState*, ControlWorker*, GuiPreferences*, QObject* shell) override {
    *tray_ = new ::velto::testing::RecordingTray(log_, shell);
    return *tray_;
  }
  ShellWindows* makeWindows(AppState*, GuiPreferences*, QObject* shell) override {
    *windows_ = new ::velto::testing::RecordingWindows(log_, shell);
    return *windows_;
  }
  bool systemTrayAvailable() override { return false; }

 private:
  std::shared_ptr<::velto::testing::FaceLog> log_;
  ::velto::testing::RecordingTray** tray_;
  ::velto::testing::RecordingWindows** windows_;
  std::map<ShellWorkerRole, RecordingWorker*>* workers_;
};

// A shell over recording faces and, unless realWorkers, recording workers; no system tray.
class ShellFixture : public ::testing::Test {
 protected:
  std::unique_ptr<VeltoAppShell> makeShell(ShellOptions options = {}, bool realWorkers = false) {
    return std::make_unique<VeltoAppShell>(faceOptions(std::move(options), realWorkers), nullptr);
  }
  // The options with the tests' parts (P, a TestShellParts, made with the extra arguments), unless
  // they name parts of their own.
  template <typename P = TestShellParts, typename... Args>
  ShellOptions faceOptions(ShellOptions options, bool realWorkers, Args&&... args) {
    if (!options.parts) {
      options.parts = std::make_shared<P>(
          log_, &tray_, &windows_, realWorkers ? nullptr : &workers_, std::forward<Args>(args)...);
    }
    return options;
  }
  RecordingWorker& worker(ShellWorkerRole role) { return *workers_.at(role); }
  RecordingWorker& requests() { return worker(ShellWorkerRole::Request); }
  RecordingWorker& catalog() { return worker(ShellWorkerRole::Catalog); }
  QStringList lines(const QString& name) const { return log_->of(name); }

  UserFolders folders_;
  std::shared_ptr<::velto::testing::FaceLog> log_ = std::make_shared<::velto::testing::FaceLog>();
  ::velto::testing::RecordingTray* tray_ = nullptr;
  ::velto::testing::RecordingWindows* windows_ = nullptr;
  std::map<ShellWorkerRole, RecordingWorker*> workers_;
};

// A valid runtime, connected to node id when it is not empty.
inline RuntimeInfo validRuntime(const QString& connectedId = {}) {
  RuntimeInfo r;
  r.valid = true;
  r.daemonState = "running";
  if (!connectedId.isEmpty()) {
    r.tunnelState = "connected";
    r.connectedNodeId = connectedId;
    r.connectedNodeLabel = "[" + connectedId + "] Node";
  }
  return r;
}

inline NodesInfo nodesAnswer(const QString& lastUpdated = "2026-01-02T00:00:00Z") {
  NodesInfo n;
  n.valid = true;
  n.last_updated = lastUpdated;
  n.stale = false;
  return n;
}

inline NodeGroupsInfo groupsAnswer() {
  NodeGroupsInfo g;
  g.valid = true;
  g.stale = false;
  return g;
}

}  // namespace velto::gui::shelltest
