// The shared fake GUI update download manager (header-only): a scripted status and start
// answer, the start's arguments and context kept, and a call log. Cancel moves an active job to
// "canceling" as the real manager does.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "control/service/service.h"
#include "support/fakeruntime.h"

namespace velto::testing {

class FakeUpdateDownload : public control::updateDownloadManager {
 public:
  Result<state::GUIUpdateDownloadStatus> Start(const Context& ctx, std::string version,
                                               int64_t expected_version_num) override {
    log.Record("Start");
    std::lock_guard lk(mu);
    started_ctx = ctx;
    started_version = version;
    started_num = expected_version_num;
    if (start_error) return std::unexpected(start_error);
    status = {.State = "checking", .CurrentVersion = version};
    return status;
  }
  state::GUIUpdateDownloadStatus Status() override {
    log.Record("Status");
    std::lock_guard lk(mu);
    return status;
  }
  state::GUIUpdateDownloadStatus Cancel() override {
    log.Record("Cancel");
    std::lock_guard lk(mu);
    if (status.State == "checking" || status.State == "downloading" ||
        status.State == "verifying") {
      status.State = "canceling";
    }
    return status;
  }

  std::mutex mu;
  state::GUIUpdateDownloadStatus status{.State = "idle"};
  Error start_error;  // set: Start refuses with it
  std::optional<Context> started_ctx;
  std::string started_version;
  int64_t started_num = 0;
  FakeCallLog log;
};

}  // namespace velto::testing
