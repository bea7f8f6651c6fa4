// The daemon's status as the command line reads it, and the "status" and "watch" commands.
#include <ctime>

#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/help.h"
#include "app/lifecycle.h"
#include "app/output.h"
#include "app/signals.h"
#include "base/sentinels.h"
#include "control/client/client.h"

namespace velto::app {

namespace {

bool asksForHelp(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w == "-h" || w == "--help" || w == "-help" || w == "--h") return true;
  }
  return false;
}

// "2025-03-01T14:05:09+01:00": local time, whole seconds, "Z" for UTC.
std::string localRFC3339Seconds() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600),
                       static_cast<int>((off % 3600) / 60));
}

}  // namespace

Result<statusOptions> parseStatusArgs(const std::vector<std::string>& words) {
  statusOptions o;
  FlagSet fs;
  fs.Bool("json", &o.JSON);
  if (auto st = fs.Parse(words); !st) return Fail(st.error());
  return o;  // words after the options are ignored
}

Result<watchOptions> parseWatchArgs(const std::vector<std::string>& words) {
  watchOptions o;
  FlagSet fs;
  fs.Bool("jsonl", &o.JSONL);
  fs.Duration("interval", &o.Interval);
  if (auto st = fs.Parse(words); !st) return Fail(st.error());
  if (o.Interval <= Duration::zero()) return Fail(errors::New("--interval must be positive"));
  return o;
}

Result<state::DaemonStatus> App::tryDaemonStatus(const Context& ctx) {
  auto client = controlClient();
  if (!client) return Fail(client.error());
  return runControlCall(*this, (*client)->Status(ctx));
}

Result<state::DaemonStatus> App::currentStatus(const Context& ctx) {
  auto st = tryDaemonStatus(ctx);
  if (st) return st;
  // A daemon that holds its socket but does not answer is there: the state file would call it
  // stopped, which it is not.
  if (errors::Is(st.error(), control::client::ErrDaemonNotResponding)) return Fail(st.error());
  // Any other failure counts: a daemon of another version or one that refuses us is no status.
  if (usesAuthoritativeDaemonState()) return Fail(ErrDaemonUnavailable);
  auto loaded = store_->Load();
  if (!loaded) return Fail(loaded.error());
  return stoppedStatus(*loaded);
}

Status App::runStatus(const Context& ctx, const std::vector<std::string>& words) {
  if (asksForHelp(words)) return runHelp({"status"}, invocationInteractive_);
  auto opts = parseStatusArgs(words);
  if (!opts) {
    return Fail(
        usageError("%s\nstatus: %v", commandUsage("status", invocationInteractive_), opts.error()));
  }
  auto st = currentStatus(ctx);
  if (!st) return Fail(mapError(st.error()));
  BlockWriter out(stdout_);
  if (opts->JSON) {
    if (Status w = writeStatusJSON(out, *st); !w) return w;
    return out.Flush();
  }
  writeStatusText(out, *st);
  (void)out.Flush();  // text output ignores write errors
  return {};
}

Status App::runWatch(const Context& ctx, const std::vector<std::string>& words) {
  if (asksForHelp(words)) return runHelp({"watch"}, invocationInteractive_);
  auto opts = parseWatchArgs(words);
  if (!opts) {
    return Fail(
        usageError("%s\nwatch: %v", commandUsage("watch", invocationInteractive_), opts.error()));
  }
  const Duration interval = opts->Interval;
  SignalContext sig(ctx);
  const Context& c = sig.ctx();
  Clock& clock = deps_.clock;
  MonoTime next = AddSat(clock.Monotonic(), interval);
  for (;;) {
    auto st = currentStatus(c);
    if (!st) return Fail(mapError(st.error()));
    BlockWriter out(stdout_);  // one report, one write, at the console's width of the moment
    if (opts->JSONL) {
      if (auto w = writeStatusJSONLine(out, *st); !w) return Fail(exitError(1, w.error()));
      if (auto w = out.Flush(); !w) return Fail(exitError(1, w.error()));
    } else {
      writeLine(out, Sprintf("--- %s ---", localRFC3339Seconds()));
      writeStatusText(out, *st);
      (void)out.Flush();
    }
    MonoTime now = clock.Monotonic();
    if (now < next) {
      if (!SleepOn(c, clock, next - now)) return {};
      next = AddSat(next, interval);
    } else {
      // Ticks missed while the report was made are not made up: one report follows at once.
      while (next <= now) next = AddSat(next, interval);
    }
    if (c.Done()) return {};
  }
}

}  // namespace velto::app
