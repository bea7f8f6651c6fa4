// The "update" command (one release check, the daemon's first) and the cached update notice that
// the shell prints at a terminal before a command, at most once a day per release. The notice
// reads and writes only the local state file: no daemon, no network.
#include "app/app.h"
#include "app/backend_call.h"
#include "app/command_words.h"
#include "app/commands.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/update_output.h"
#include "base/unicode.h"
#include "control/client/client.h"
#include "update/update.h"

namespace velto::app {

namespace {

constexpr std::string_view kNoticeQuietCommands[] = {
    "", "run", "help", "stop", "start", "watch", "daemon", "update", "restart", "service", "version"};

// Ends the notice's store update without a save: a check stored another release meanwhile.
const Error errNoticeSuperseded = Error::Sentinel("update notice superseded");

bool noticeQuietWord(std::string_view w) {
  return w == "--json" || w == "-json" || w.starts_with("--json=") || w.starts_with("-json=") ||
         w == "--help" || w == "-h" || w == "help";
}

}  // namespace

void writeUpdateStatusText(Writer& w, const state::UpdateStatus& s) {
  const state::UpdateRelease& latest = s.Latest;
  writeLine(w, s.UpdateAvailable ? "update: available" : "update: current");
  writeLine(w, "current: " + s.CurrentVersion);
  if (!latest.VersionCode.empty() || latest.VersionNum > 0) {
    std::string line = "latest:  " + latest.VersionCode;
    if (latest.VersionNum > 0) line += "+" + std::to_string(latest.VersionNum);
    writeLine(w, line);
  }
  if (!s.Platform.empty()) writeLine(w, "platform: " + s.Platform);
  writeLine(w, std::string("force: ") + (latest.IsForceUpgrade ? "true" : "false"));
  writeLine(w, std::string("gray_release: ") + (latest.ShouldGrayReleaseUpgrade ? "true" : "false"));
  const state::UpdateDownloadDetail& d = latest.Download;
  if (!d.Recommended.empty()) writeLine(w, "recommended_download: " + d.Recommended);
  if (!d.UniversalDownloadLink.empty() || !d.ARM64DownloadLink.empty() ||
      !d.AMD64DownloadLink.empty()) {
    writeLine(w, "downloads:");
    const std::pair<std::string_view, const std::string*> links[] = {
        {"universal:", &d.UniversalDownloadLink},
        {"arm64:", &d.ARM64DownloadLink},
        {"amd64:", &d.AMD64DownloadLink}};
    for (const auto& [label, link] : links) {
      if (unicode::TrimSpace(*link).empty()) continue;
      writeLine(w, Sprintf("  %-9s %s", label, *link));
    }
  }
  if (!latest.ChangeLog.empty()) {
    writeLine(w, "changelog:");
    for (const std::string& entry : latest.ChangeLog) {
      std::string trimmed = unicode::TrimSpace(entry);
      if (!trimmed.empty()) writeLine(w, "  - " + trimmed);
    }
  }
}

bool cachedUpdateNoticeSuppressed(std::string_view command,
                                  const std::vector<std::string>& words) {
  const std::string c = unicode::TrimSpace(command);
  for (std::string_view quiet : kNoticeQuietCommands) {
    if (c == quiet) return true;
  }
  for (const std::string& w : words) {
    if (noticeQuietWord(w)) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, bool> cachedUpdateNoticeLines(std::string_view client_version,
                                                                  Time now,
                                                                  const state::UpdateState& st) {
  const std::string stored = unicode::TrimSpace(st.CurrentVersion);
  if (stored.empty() || stored != unicode::TrimSpace(client_version)) return {{}, false};
  if (st.LatestVersionNum <= 0 || st.CurrentVersionNum <= 0 ||
      st.CurrentVersionNum >= st.LatestVersionNum) {
    return {{}, false};
  }
  // A notice time in the future counts as recent, so a clock set back does not repeat it.
  if (st.LastNoticeVersionNum == st.LatestVersionNum && !st.LastNotifiedAt.IsZero() &&
      now.Sub(st.LastNotifiedAt) < std::chrono::hours(24)) {
    return {{}, false};
  }
  const std::string code = unicode::TrimSpace(st.LatestVersionCode);
  const std::string label = code.empty() ? std::to_string(st.LatestVersionNum)
                                         : code + "+" + std::to_string(st.LatestVersionNum);
  std::vector<std::string> lines;
  lines.push_back(std::string(st.IsForceUpgrade ? "force update required" : "update available") +
                  ": " + label);
  const std::string download = unicode::TrimSpace(st.RecommendedDownload);
  if (!download.empty()) lines.push_back("download: " + download);
  lines.push_back("run `velto update check` for details");
  return {std::move(lines), true};
}

void applyUpdateStatus(state::UpdateState& stored, const state::UpdateStatus& s, Time checked_at,
                       bool reset_notice) {
  int64_t notice_num = stored.LastNoticeVersionNum;
  Time notified_at = stored.LastNotifiedAt;
  const bool same_release =
      unicode::TrimSpace(stored.CurrentVersion) == unicode::TrimSpace(s.CurrentVersion) &&
      stored.LatestVersionNum == s.Latest.VersionNum;
  if (!same_release || (reset_notice && s.CurrentVersionNum < s.Latest.VersionNum)) {
    notice_num = 0;
    notified_at = Time();
  }
  stored = state::UpdateState{
      .Platform = s.Platform,
      .CurrentVersion = s.CurrentVersion,
      .CurrentVersionNum = s.CurrentVersionNum,
      .LatestVersionCode = s.Latest.VersionCode,
      .LatestVersionNum = s.Latest.VersionNum,
      .RecommendedDownload = s.Latest.Download.Recommended,
      .IsForceUpgrade = s.Latest.IsForceUpgrade,
      .ShouldGrayReleaseUpgrade = s.Latest.ShouldGrayReleaseUpgrade,
      .LastCheckedAt = checked_at,
      .LastNoticeVersionNum = notice_num,
      .LastNotifiedAt = notified_at,
  };
}

Result<state::UpdateStatus> App::checkUpdate(const Context& ctx) {
  auto r =
      callDaemon(*this, [&](control::client::Client& c) { return c.daemon().CheckUpdate(ctx); });
  if (r || !shouldFallbackLocally(r.error())) return r;
  // No daemon, and none is authoritative: this process asks the release service itself.
  return deps_.seams->checkUpdateLocally(ctx, *this, *store_, version_);
}

void App::mirrorUpdateStatusToLocalStore(bool reset_notice, const state::UpdateStatus& status) {
  if (!store_) return;
  const Time checked_at = status.CheckedAt.IsZero() ? deps_.clock.Now() : status.CheckedAt;
  (void)store_->Update([&](state::PersistentState& st) -> Status {
    applyUpdateStatus(st.Update, status, checked_at, reset_notice);
    return {};
  });
}

Status App::runUpdate(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"update"}, invocationInteractive_);
  std::vector<std::string> rest = words;
  std::string sub = "check";
  if (!words.empty() && !isOptionWord(words[0])) {
    auto resolved = resolveSubcommandToken(words, "update", updateSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  if (sub != "check") return Fail(usageError("unknown update subcommand %q", sub));
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(rest); !st) return Fail(usageError("update check: %v", st.error()));
  if (!fs.Args().empty()) return Fail(usageError("update check accepts no positional arguments"));

  auto status = checkUpdate(ctx);
  if (!status) return Fail(mapError(status.error()));
  mirrorUpdateStatusToLocalStore(!json, *status);
  if (json) return printJSON(stdout_, *status);
  return printText(stdout_, [&](Writer& out) { writeUpdateStatusText(out, *status); });
}

void App::maybePrintCachedUpdateNotice(std::string_view command,
                                       const std::vector<std::string>& rest) {
  if (!isTTY_ || stderr_ == nullptr || !store_ || cachedUpdateNoticeSuppressed(command, rest)) {
    return;
  }
  auto loaded = store_->Load();
  if (!loaded) return;
  const Time now = deps_.clock.Now();
  auto [lines, due] = cachedUpdateNoticeLines(version_, now, loaded->Update);
  if (!due) return;
  std::string text;
  for (const std::string& line : lines) {
    appendEscapedText(text, line);
    text.push_back('\n');
  }
  std::fwrite(text.data(), 1, text.size(), stderr_);
  std::fflush(stderr_);
  // Recorded only for the release shown: a check that stored another one meanwhile keeps its
  // fresh bookkeeping.
  const state::UpdateState shown = loaded->Update;
  (void)store_->Update([&](state::PersistentState& st) -> Status {
    if (st.Update.LatestVersionNum != shown.LatestVersionNum ||
        unicode::TrimSpace(st.Update.CurrentVersion) != unicode::TrimSpace(shown.CurrentVersion)) {
      return Fail(errNoticeSuperseded);
    }
    st.Update.LastNoticeVersionNum = shown.LatestVersionNum;
    st.Update.LastNotifiedAt = now;
    return {};
  });
}

}  // namespace velto::app
