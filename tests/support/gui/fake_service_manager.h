// An in-memory service manager for the GUI's tests (header-only): each query takes the next
// step of a scripted timeline, the last step repeating, and is counted.
//
//   FakeServiceManager services({FakeServiceManager::Running(getpid())});
//   sendRequest(address, "GET", "/v1/profiles/read-content?id=p1", {}, 2000, &error, nullptr,
//               &services);
//   EXPECT_EQ(services.Queries(), 1);
//
// Starts answer scripted codes (SetStartCodes) and are counted too.
//
// Steps: a unit state (any ActiveState and MainPID, and the fields of a failed or frozen unit) or
// a failure with its text and kind (no systemd, a unit not loaded, a refused call). Threads:
// queries may come from any thread.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <variant>
#include <vector>

#include "gui/control/service_manager.h"

namespace velto::testing {

class FakeServiceManager : public gui::ServiceManager {
 public:
  struct Failed {
    QString text;
    gui::ServiceQueryError kind = gui::ServiceQueryError::kUnavailable;
  };
  using Step = std::variant<gui::ServiceUnitState, Failed>;

  static Step Running(pid_t pid) {
    return gui::ServiceUnitState{.activeState = "active", .mainPid = static_cast<quint32>(pid)};
  }
  static Step State(const QString& active, pid_t pid) {
    return gui::ServiceUnitState{.activeState = active, .mainPid = static_cast<quint32>(pid)};
  }
  static Step Unit(gui::ServiceUnitState state) { return state; }
  static Step Failure(const QString& text,
                      gui::ServiceQueryError kind = gui::ServiceQueryError::kUnavailable) {
    return Failed{text, kind};
  }

  explicit FakeServiceManager(std::vector<Step> timeline) : timeline_(std::move(timeline)) {}

  using gui::ServiceManager::queryService;
  std::optional<gui::ServiceUnitState> queryService(const QString& unit, int, QString* errorText,
                                                    gui::ServiceQueryError* error) const override {
    std::lock_guard lock(mu_);
    units_.push_back(unit);
    if (timeline_.empty()) {
      if (errorText != nullptr) *errorText = "no service manager";
      if (error != nullptr) *error = gui::ServiceQueryError::kUnavailable;
      return std::nullopt;
    }
    const Step& step = timeline_[std::min(next_, timeline_.size() - 1)];
    ++next_;
    if (const auto* state = std::get_if<gui::ServiceUnitState>(&step)) return *state;
    const Failed& failed = std::get<Failed>(step);
    if (errorText != nullptr) *errorText = failed.text;
    if (error != nullptr) *error = failed.kind;
    return std::nullopt;
  }

  // Each start takes the next of the scripted codes (the last repeating; 0 when none) and is
  // counted.
  quint32 startService(const QString& unit, int, QString* errorText) const override {
    std::lock_guard lock(mu_);
    starts_.push_back(unit);
    if (startCodes_.empty()) return 0;
    const quint32 code = startCodes_[std::min(nextStart_, startCodes_.size() - 1)];
    ++nextStart_;
    if (code != 0 && errorText != nullptr) *errorText = "start refused";
    return code;
  }
  void SetStartCodes(std::vector<quint32> codes) {
    std::lock_guard lock(mu_);
    startCodes_ = std::move(codes);
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(starts_.size());
  }

  int Queries() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(units_.size());
  }
  // The unit each query asked for.
  std::vector<QString> Units() const {
    std::lock_guard lock(mu_);
    return units_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Step> timeline_;
  mutable size_t next_ = 0;
  mutable std::vector<QString> units_;
  std::vector<quint32> startCodes_;
  mutable size_t nextStart_ = 0;
  mutable std::vector<QString> starts_;
};

}  // namespace velto::testing
