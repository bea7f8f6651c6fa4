// "service": the daemon as a system service (the systemd unit veltod.service on Linux, the
// service veltod on Windows). The work is the service operations of the daemon library, reached
// through Deps; this file parses the words, guards a purge with its plan and a question, and
// prints the results.
#include <memory>

#include "app/app.h"
#include "app/flags.h"
#include "base/format.h"
#include "base/unicode.h"
#include "platform/machine/winerror.h"

namespace velto::app {

namespace {

constexpr commandSpec kServiceTargetTable[] = {{"systemd"}, {"windows"}};

std::string platformServiceTarget(std::string_view platform) {
  return platform == "windows" ? "windows" : "systemd";
}

Error unsupportedServiceCommandError(std::string_view first) {
  std::string text = "velto service is only supported on Linux systemd and Windows Service";
  if (first == "stop" || first == "start" || first == "status" || first == "restart") {
    text += Sprintf("; use velto %s", first);
  } else if (first == "install" || first == "uninstall") {
    text += "; use the platform installer";
  }
  return errors::New(text);
}

Status requireServiceTarget(std::string_view name, const std::vector<std::string>& words,
                            std::string_view platform) {
  if (words.empty()) return {};
  if (words.size() > 1) return Fail(usageError("%s: too many arguments", name));
  auto target = resolveCommandToken("service target", words[0], kServiceTargetTable);
  if (!target) return Fail(usageError("%v", target.error()));
  if (unicode::ToLower(unicode::TrimSpace(*target)) != platformServiceTarget(platform)) {
    return Fail(usageError("%s: unsupported service target %q", name, *target));
  }
  return {};
}

void writeItems(Writer& w, const std::vector<std::string>& items) {
  for (const std::string& a : items) writeLine(w, "  - " + a);
}

void writeServiceBinarySource(Writer& w, const daemon::ServiceOperationResult& r) {
  if (r.BinarySources.empty()) return;
  writeLine(w, r.Unverified ? Sprintf("binary source (UNVERIFIED) %s:", r.Binary)
                            : Sprintf("binary source %s:", r.Binary));
  writeItems(w, r.BinarySources);
}

void writeServiceOperationResult(Writer& w, std::string_view title,
                                 const daemon::ServiceOperationResult& r) {
  if (r.DryRun) {
    writeLine(w, "dry-run:");
    writeItems(w, r.Actions);
    writeServiceBinarySource(w, r);
    return;
  }
  writeLine(w, title);
  if (!r.Binary.empty()) writeLine(w, "binary: " + r.Binary);
  if (!r.Unit.empty()) writeLine(w, "unit:   " + r.Unit);
  if (!r.Actions.empty()) {
    writeLine(w, "actions:");
    writeItems(w, r.Actions);
  }
}

void writeServicePurgePlan(Writer& w, const daemon::ServiceOperationResult& r) {
  writeLine(w, "purge plan:");
  writeItems(w, r.Actions);
  writeServiceBinarySource(w, r);
}

}  // namespace

serviceOperations ServiceOperationsOn(std::shared_ptr<daemon::ServicePlatform> p) {
  serviceOperations ops;
  ops.install = [p](const Context& ctx, std::string_view source, std::string_view binary,
                    bool dry_run) {
    return daemon::InstallService(ctx, *p, source, binary, dry_run);
  };
  ops.uninstall = [p](const Context& ctx, bool purge, bool dry_run, std::string_view expected,
                      bool expected_unverified) {
    return daemon::UninstallService(ctx, *p, purge, dry_run, expected, expected_unverified);
  };
  ops.status = [p](const Context& ctx) -> std::pair<std::string, Error> {
    auto text = daemon::ServiceStatus(ctx, *p);
    if (!text) return {"", text.error()};
    return {*text, Error()};
  };
  ops.start = [p](const Context& ctx) { return daemon::StartService(ctx, *p); };
  ops.stop = [p](const Context& ctx) { return daemon::StopService(ctx, *p); };
  ops.restart = [p](const Context& ctx) { return daemon::RestartService(ctx, *p); };
  return ops;
}

namespace {

// The service layer speaks in the service manager codes of the system it was designed for; on
// Linux the user reads what systemd has: the unit and its state. Exit code 1 either way.
Error serviceFailure(std::string_view os, const Error& e) {
  if (os == "linux") {
    if (platform::IsWinErr(e, platform::kErrorServiceDoesNotExist)) {
      return exitError(1, errors::New("veltod.service is not installed (install it with "
                                      "`velto service install`, as root)"));
    }
    if (platform::IsWinErr(e, platform::kErrorServiceNotActive)) {
      return exitError(1, errors::New("veltod.service is not active"));
    }
    if (platform::IsWinErr(e, platform::kErrorAccessDenied)) {
      return exitError(1, errors::New("veltod.service: permission denied (run it as root)"));
    }
  }
  return exitError(1, e);
}

}  // namespace

Status App::runService(const Context& ctx, const std::vector<std::string>& words) {
  const std::string& os = platform();
  if (os != "windows" && os != "linux") {
    std::string first;
    if (!words.empty()) first = unicode::ToLower(unicode::TrimSpace(words[0]));
    if (first.starts_with("-")) first.clear();
    return Fail(exitError(1, unsupportedServiceCommandError(first)));
  }
  if (hasHelpWord(words)) {
    std::vector<std::string> topic{"service"};
    if (!words.empty() && !words[0].starts_with("-")) topic.push_back(words[0]);
    return runHelp(topic, invocationInteractive_);
  }
  if (words.empty()) return Fail(usageError("service subcommand is required"));
  auto resolved = resolveSubcommandToken(words, "service", serviceSubcommandSpecs);
  if (!resolved) return Fail(usageError("%v", resolved.error()));
  const std::string sub = *resolved;
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string name = "service " + sub;

  serviceOperations ops = deps_.seams->serviceOps(deps_.clock);
  BlockWriter w(stdout_);
  auto failed = [&os](const Error& e) { return Fail(serviceFailure(os, e)); };

  if (sub == "start" || sub == "stop" || sub == "restart") {
    if (Status st = requireServiceTarget(name, rest, os); !st) return st;
    auto& op = sub == "start" ? ops.start : sub == "stop" ? ops.stop : ops.restart;
    if (Status st = op(ctx); !st) return failed(st.error());
    writeLine(w, sub == "start"  ? "started veltod service"
                 : sub == "stop" ? "stopped veltod service"
                                 : "restarted veltod service");
    return w.Flush();
  }
  if (sub == "status") {
    if (Status st = requireServiceTarget(name, rest, os); !st) return st;
    auto [text, err] = ops.status(ctx);
    if (!text.empty()) (void)w.Write(text + "\n");
    if (Status st = w.Flush(); !st) return st;
    if (err) return failed(err);
    return {};
  }
  if (sub == "install") {
    std::string binary;
    bool dry_run = false;
    FlagSet fs;
    fs.String("binary", &binary);
    fs.Bool("dry-run", &dry_run);
    if (Status st = fs.Parse(rest); !st) return Fail(usageError("service install: %v", st.error()));
    if (Status st = requireServiceTarget(name, fs.Args(), os); !st) return st;
    Result<std::string> exe = execPath();
    if (!exe) return failed(exe.error());
    daemon::ServiceOperationOutcome r = ops.install(ctx, *exe, binary, dry_run);
    if (r.err) return failed(r.err);
    writeServiceOperationResult(w, "installed veltod service", r.result);
    return w.Flush();
  }
  return runServiceUninstall(ctx, ops, rest);
}

// "service uninstall": with --purge, the plan first, then the question at a terminal (or --yes).
Status App::runServiceUninstall(const Context& ctx, serviceOperations& ops,
                                const std::vector<std::string>& rest) {
  const std::string& os = platform();
  auto failed = [&os](const Error& e) { return Fail(serviceFailure(os, e)); };
  const std::string name = "service uninstall";
  BlockWriter w(stdout_);
  bool purge = false, yes = false, dry_run = false;
  FlagSet fs;
  fs.Bool("purge", &purge);
  fs.Bool("yes", &yes);
  fs.Bool("dry-run", &dry_run);
  if (Status st = fs.Parse(rest); !st) return Fail(usageError("service uninstall: %v", st.error()));
  if (Status st = requireServiceTarget(name, fs.Args(), os); !st) return st;
  if (yes && !purge) return Fail(usageError("service uninstall: --yes requires --purge"));
  std::string planned;
  bool planned_unverified = false;
  if (purge && !dry_run) {
    daemon::ServiceOperationOutcome plan = ops.uninstall(ctx, true, true, "", false);
    if (plan.err) return failed(plan.err);
    if (unicode::TrimSpace(plan.result.Binary).empty()) {
      return failed(errors::New("purge plan did not identify an installed binary"));
    }
    writeServicePurgePlan(w, plan.result);
    if (Status st = w.Flush(); !st) return st;
    planned = plan.result.Binary;
    planned_unverified = plan.result.Unverified;
    if (!yes) {
      if (!isTTY_) {
        return Fail(
            usageError("service uninstall --purge requires --yes when no terminal is available"));
      }
      const std::string question =
          planned_unverified
              ? Sprintf(
                    "No install record proves %s belongs to Velto. Remove it anyway, along "
                    "with all Velto configuration and account state? [y/N]: ",
                    planned)
              : std::string(
                    "Permanently remove these files and all Velto configuration and "
                    "account state? [y/N]: ");
      auto answer = promptBool(question, false);
      if (!answer) return failed(answer.error());
      if (!*answer) {
        writeLine(w, "Purge canceled.");
        return w.Flush();
      }
    }
  }
  const bool compare = purge && !dry_run;
  daemon::ServiceOperationOutcome r =
      ops.uninstall(ctx, purge, dry_run, compare ? planned : "", compare && planned_unverified);
  if (r.err) return failed(r.err);
  writeServiceOperationResult(w, "uninstalled veltod service", r.result);
  return w.Flush();
}

}  // namespace velto::app
