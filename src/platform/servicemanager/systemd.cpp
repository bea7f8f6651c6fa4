#include "platform/servicemanager/systemd.h"
#include "base/unicode.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/winerror.h"

namespace velto::platform {

namespace {

namespace fs = std::filesystem;

uint32_t ParseU32(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

Status WriteUnitFile(const fs::path& path, std::string_view text) {
  if (auto st = EnsureDir(path.parent_path(), 0755); !st) return st;
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.what = "unit";
  return WriteFileAtomic(path, text, opts);
}

Status RemoveFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(Error::FromCode(ec, "remove " + path.native()));
  return {};
}

uint32_t StateFromActive(std::string_view active) {
  if (active == "active" || active == "reloading") return kServiceRunning;
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  if (active == "inactive" || active == "failed") return kServiceStopped;
  return 0;
}

// The systemctl verbs the Authenticated Users entries of a DACL grant: RP (start) and WP
// (stop), and restart when both.
std::vector<std::string> UserVerbs(std::string_view dacl) {
  bool start = false, stop = false;
  size_t pos = 0;
  while ((pos = dacl.find('(', pos)) != std::string_view::npos) {
    size_t end = dacl.find(')', pos);
    if (end == std::string_view::npos) break;
    std::string_view ace = dacl.substr(pos + 1, end - pos - 1);
    pos = end;
    std::vector<std::string_view> f;
    size_t s = 0;
    for (;;) {
      size_t semi = ace.find(';', s);
      f.push_back(ace.substr(s, semi == std::string_view::npos ? ace.npos : semi - s));
      if (semi == std::string_view::npos) break;
      s = semi + 1;
    }
    if (f.size() != 6 || f[0] != "A" || f[5] != "AU") continue;
    for (size_t i = 0; i + 1 < f[2].size() + 1; i += 2) {
      std::string_view r = f[2].substr(i, 2);
      if (r == "RP") start = true;
      if (r == "WP") stop = true;
    }
  }
  std::vector<std::string> verbs;
  if (start) verbs.push_back("start");
  if (stop) verbs.push_back("stop");
  if (start && stop) verbs.push_back("restart");
  return verbs;
}

class SystemdService final : public windowsService {
 public:
  SystemdService(SystemdOptions opts, std::string name)
      : opts_(std::move(opts)), name_(std::move(name)), unit_(name_ + ".service") {}

  Status Close() override { return {}; }

  Result<ServiceConfig> Config() override {
    auto u = Load();
    if (!u) return Fail(u.error());
    ServiceConfig c;
    c.ServiceType = kServiceWin32OwnProcess;
    c.StartType = kServiceAutoStart;
    c.ErrorControl = kServiceErrorNormal;
    c.BinaryPathName = u->exec_start;
    c.ServiceStartName = u->user;
    c.DisplayName = u->description;
    c.Description = u->comment;
    return c;
  }

  ControlReply Control(uint32_t command) override {
    ControlReply reply;
    auto st = Query();
    if (!st) {
      reply.err = st.error();
      return reply;
    }
    reply.status = *st;
    if (command != kServiceControlStop) {
      reply.err = WinErr(kErrorInvalidServiceControl);
      return reply;
    }
    if (st->State == kServiceStopped) {
      reply.err = WinErr(kErrorServiceNotActive);
      return reply;
    }
    if (auto r = RunSystemctl(opts_.systemctl, {"stop", "--no-block", unit_}); !r) {
      reply.err = r.error();
      return reply;
    }
    if (auto after = Query(); after) reply.status = *after;
    return reply;
  }

  Status Delete() override {
    if (auto r = RunSystemctl(opts_.systemctl, {"disable", unit_}); !r) return Fail(r.error());
    const fs::path restore = SystemdUnitPath(opts_.root, KillSwitchRestoreUnitName(name_));
    std::error_code ec;
    if (fs::exists(restore, ec)) {
      std::string unit = KillSwitchRestoreUnitName(name_) + ".service";
      if (auto r = RunSystemctl(opts_.systemctl, {"disable", unit}); !r) return Fail(r.error());
      if (auto st = RemoveFile(restore); !st) return st;
    }
    if (auto st = RemoveFile(SystemdUnitPath(opts_.root, name_)); !st) return st;
    if (auto st = RemoveFile(PolkitRulePath(opts_.root, name_)); !st) return st;
    if (auto r = RunSystemctl(opts_.systemctl, {"daemon-reload"}); !r) return Fail(r.error());
    return {};
  }

  Result<ServiceStatus> Query() override {
    auto out = RunSystemctl(opts_.systemctl,
                            {"show", "--property=ActiveState", "--property=MainPID", unit_});
    if (!out) return Fail(out.error());
    ServiceStatus st;
    std::string_view rest = *out;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = unicode::TrimSpaceView(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.starts_with("ActiveState=")) st.State = StateFromActive(line.substr(12));
      if (line.starts_with("MainPID=")) st.ProcessId = ParseU32(line.substr(8));
    }
    return st;
  }

  Status SetRecoveryActions(const std::vector<RecoveryAction>& actions,
                            uint32_t reset_seconds) override {
    return Change([&](SystemdUnit& u) {
      uint32_t restarts = 0, first_delay_ms = 0;
      for (const auto& a : actions) {
        if (a.Type != kRecoveryRestart) break;  // systemd cannot restart after a pause in the list
        if (restarts++ == 0) first_delay_ms = a.DelayMs;
      }
      if (restarts == 0) {
        u.restart.clear();
        u.restart_sec = u.start_limit_burst = u.start_limit_interval_sec = 0;
        return;
      }
      if (u.restart.empty()) u.restart = "on-failure";
      u.restart_sec = (first_delay_ms + 999) / 1000;
      // The first start and each restart count against the limit; the one after is refused.
      u.start_limit_burst = restarts + 1;
      u.start_limit_interval_sec = reset_seconds;
    });
  }

  Status SetRecoveryActionsOnNonCrashFailures(bool flag) override {
    return Change([&](SystemdUnit& u) {
      if (u.restart.empty()) return;
      // A service that ends by itself, whatever its exit code, failed to keep running: always
      // restarts it after any end but a stop asked of systemd. on-abnormal restarts only after
      // a signal, a timeout or the watchdog.
      u.restart = flag ? "always" : "on-abnormal";
    });
  }

  Status SetSecurityDescriptor(std::string_view sddl) override {
    size_t d = sddl.find("D:");
    if (d == std::string_view::npos) return Fail(WinErr(kErrorNotFound));
    std::vector<std::string> verbs = UserVerbs(sddl.substr(d));
    fs::path rule = PolkitRulePath(opts_.root, name_);
    if (verbs.empty()) return RemoveFile(rule);
    if (auto st = EnsureDir(rule.parent_path(), 0755); !st) return st;
    AtomicWriteOptions o;
    o.mode = 0644;
    o.what = "polkit rule";
    return WriteFileAtomic(rule, PolkitRuleText(unit_, verbs, opts_.operator_group), o);
  }

  Status Start(const std::vector<std::string>&) override {
    auto st = Query();
    if (!st) return Fail(st.error());
    if (st->State != kServiceStopped) return Fail(WinErr(kErrorServiceAlreadyRunning));
    if (auto r = RunSystemctl(opts_.systemctl, {"start", "--no-block", unit_}); !r) {
      return Fail(r.error());
    }
    return {};
  }

  Status UpdateConfig(const ServiceConfig& c) override {
    return Change([&](SystemdUnit& u) {
      if (!c.BinaryPathName.empty()) u.exec_start = c.BinaryPathName;
      if (!c.DisplayName.empty()) u.description = c.DisplayName;
      u.comment = c.Description;
    });
  }

 private:
  Result<std::string> LoadText() {
    auto text = ReadFile(SystemdUnitPath(opts_.root, name_));
    if (!text) {
      if (errors::CodeOf(text.error()) == std::errc::no_such_file_or_directory) {
        return Fail(WinErr(kErrorServiceDoesNotExist));
      }
      return Fail(text.error());
    }
    return text;
  }

  Result<SystemdUnit> Load() {
    auto text = LoadText();
    if (!text) return Fail(text.error());
    return ParseSystemdUnit(*text);
  }

  // Rewrites the unit and reloads systemd, unless its text stays the same. The text is compared,
  // not the keys read back: a unit written before the current service lines gets them.
  template <typename Fn>
  Status Change(Fn fn) {
    auto text = LoadText();
    if (!text) return Fail(text.error());
    SystemdUnit u = ParseSystemdUnit(*text);
    fn(u);
    u.service_lines = opts_.service_lines;
    std::string next = SystemdUnitText(u);
    if (next == *text) return {};
    if (auto st = WriteUnitFile(SystemdUnitPath(opts_.root, name_), next); !st) return st;
    if (auto r = RunSystemctl(opts_.systemctl, {"daemon-reload"}); !r) return Fail(r.error());
    return {};
  }

  SystemdOptions opts_;
  std::string name_;
  std::string unit_;
};

class SystemdManager final : public windowsServiceManager {
 public:
  explicit SystemdManager(SystemdOptions opts) : opts_(std::move(opts)) {}

  Result<std::unique_ptr<windowsService>> CreateService(
      std::string_view name, std::string_view exe, const ServiceConfig& config,
      const std::vector<std::string>& args) override {
    fs::path path = SystemdUnitPath(opts_.root, name);
    std::error_code ec;
    if (fs::exists(path, ec)) return Fail(WinErr(1073));  // already exists
    SystemdUnit u;
    u.comment = config.Description;
    u.description = config.DisplayName;
    std::vector<std::string> words{std::string(exe)};
    words.insert(words.end(), args.begin(), args.end());
    u.exec_start = JoinExecStart(words);
    u.service_lines = opts_.service_lines;
    if (auto st = WriteUnitFile(path, SystemdUnitText(u)); !st) return Fail(st.error());
    std::string unit = std::string(name) + ".service";
    if (auto r = RunSystemctl(opts_.systemctl, {"daemon-reload"}); !r) return Fail(r.error());
    if (auto r = RunSystemctl(opts_.systemctl, {"enable", unit}); !r) return Fail(r.error());
    if (!opts_.kill_switch_batch.empty()) {
      std::string restore = KillSwitchRestoreUnitName(name);
      if (auto st = WriteUnitFile(SystemdUnitPath(opts_.root, restore),
                                  KillSwitchRestoreUnitText(name, opts_.kill_switch_batch));
          !st) {
        return Fail(st.error());
      }
      if (auto r = RunSystemctl(opts_.systemctl, {"daemon-reload"}); !r) return Fail(r.error());
      if (auto r = RunSystemctl(opts_.systemctl, {"enable", restore + ".service"}); !r) {
        return Fail(r.error());
      }
    }
    return std::unique_ptr<windowsService>(
        std::make_unique<SystemdService>(opts_, std::string(name)));
  }

  Status Disconnect() override { return {}; }

  Result<std::unique_ptr<windowsService>> OpenService(std::string_view name, uint32_t) override {
    std::error_code ec;
    if (!fs::exists(SystemdUnitPath(opts_.root, name), ec)) {
      return Fail(WinErr(kErrorServiceDoesNotExist));
    }
    return std::unique_ptr<windowsService>(
        std::make_unique<SystemdService>(opts_, std::string(name)));
  }

 private:
  SystemdOptions opts_;
};

}  // namespace

namespace {

std::string_view TypeComment(std::string_view type) {
  if (type == "notify") return "Started once it says it is ready (READY=1 on the notify socket).";
  return "How systemd tells that it has started.";
}

std::string_view RestartComment(std::string_view restart) {
  if (restart == "always") {
    return "Started again after any end systemd did not ask for: a crash, an exit of its own\n"
           "# or a watchdog timeout (a systemctl stop keeps it stopped).";
  }
  if (restart == "on-failure") {
    return "Started again after a crash, an exit with a failure code or a watchdog timeout.";
  }
  if (restart == "on-abnormal") {
    return "Started again after a crash or a watchdog timeout, not after an exit of its own.";
  }
  return "When systemd starts it again.";
}

}  // namespace

std::string KillSwitchRestoreUnitName(std::string_view service) {
  return std::string(service) + "-killswitch";
}

std::string KillSwitchRestoreUnitText(std::string_view service, std::string_view batch) {
  std::string t;
  t += "# Puts back the kill switch " + std::string(service) +
       " last installed: the kernel keeps no filter\n"
       "# rule across a reboot, and the network must not come up without it.\n";
  t += "[Unit]\n# The name systemctl shows.\nDescription=velto kill switch restore\n";
  t += "# Early in the boot, before any network is configured.\nDefaultDependencies=no\n";
  t += "Before=network-pre.target\nWants=network-pre.target\n";
  t += "# Only while the daemon keeps a kill switch installed.\nConditionPathExists=" +
       std::string(batch) + "\n";
  t += "\n[Service]\n# Runs once and ends.\nType=oneshot\n";
  t += "# The batch of the daemon's last install.\nExecStart=" +
       JoinExecStart({"/usr/sbin/nft", "-f", std::string(batch)}) + "\n";
  t += "\n[Install]\n# Part of every boot.\nWantedBy=sysinit.target\n";
  return t;
}

std::string SystemdUnitText(const SystemdUnit& u) {
  std::string t;
  if (!u.comment.empty()) t += "# " + u.comment + "\n";
  t += "[Unit]\n# The name systemctl shows.\nDescription=" + u.description + "\n";
  if (!u.restart.empty()) {
    t += Sprintf(
        "# The window in seconds over which its starts are counted.\n"
        "StartLimitIntervalSec=%d\n"
        "# The starts allowed in that window, the first included; past them it stays stopped.\n"
        "StartLimitBurst=%d\n",
        u.start_limit_interval_sec, u.start_limit_burst);
  }
  t += "\n[Service]\n# " + std::string(TypeComment(u.type)) + "\nType=" + u.type + "\n";
  t += "# The program and its arguments.\nExecStart=" + u.exec_start + "\n";
  if (!u.restart.empty()) {
    t += Sprintf("# %s\nRestart=%s\n# Seconds before it is started again.\nRestartSec=%d\n",
                 RestartComment(u.restart), u.restart, u.restart_sec);
  }
  if (!u.user.empty()) t += "# The account it runs as.\nUser=" + u.user + "\n";
  t += u.service_lines;
  t += "\n[Install]\n# Started at boot with the multi-user system.\nWantedBy=" + u.wanted_by + "\n";
  return t;
}

SystemdUnit ParseSystemdUnit(std::string_view text) {
  SystemdUnit u;
  u.type.clear();
  u.wanted_by.clear();
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = unicode::TrimSpaceView(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first && line.starts_with("# ")) u.comment = std::string(line.substr(2));
    first = false;
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string_view::npos) continue;
    std::string_view key = unicode::TrimSpaceView(line.substr(0, eq)),
                     value = unicode::TrimSpaceView(line.substr(eq + 1));
    if (key == "Description") u.description = value;
    if (key == "Type") u.type = value;
    if (key == "ExecStart") u.exec_start = value;
    if (key == "User") u.user = value;
    if (key == "Restart") u.restart = value;
    if (key == "RestartSec") u.restart_sec = ParseU32(value);
    if (key == "StartLimitIntervalSec") u.start_limit_interval_sec = ParseU32(value);
    if (key == "StartLimitBurst") u.start_limit_burst = ParseU32(value);
    if (key == "WantedBy") u.wanted_by = value;
  }
  return u;
}

std::string PolkitRuleText(std::string_view unit, const std::vector<std::string>& verbs,
                           std::string_view group) {
  std::string cond;
  for (size_t i = 0; i < verbs.size(); ++i) {
    if (i > 0) cond += " || ";
    cond += "verb == \"" + verbs[i] + "\"";
  }
  std::string list;
  for (size_t i = 0; i < verbs.size(); ++i) {
    list += (i == 0 ? "" : (i + 1 == verbs.size() ? " and " : ", ")) + verbs[i];
  }
  const std::string who =
      group.empty() ? "Users" : Sprintf("Members of the group %s", std::string(group));
  const std::string member =
      group.empty() ? "" : Sprintf(" &&\n      subject.isInGroup(\"%s\")", std::string(group));
  return Sprintf(
      "// %s at an active local session may %s %s.\n"
      "// Anyone else, and every other change to it, needs an administrator.\n"
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "      action.lookup(\"unit\") == \"%s\" && subject.local && subject.active%s) {\n"
      "    var verb = action.lookup(\"verb\");\n"
      "    if (%s) {\n"
      "      return polkit.Result.YES;\n"
      "    }\n"
      "  }\n"
      "});\n",
      who, list, unit, unit, member, cond);
}

std::filesystem::path SystemdUnitPath(const std::filesystem::path& root, std::string_view name) {
  return root / "etc/systemd/system" / (std::string(name) + ".service");
}

std::filesystem::path PolkitRulePath(const std::filesystem::path& root, std::string_view name) {
  return root / "etc/polkit-1/rules.d" / ("50-" + std::string(name) + ".rules");
}

Result<std::string> RunSystemctl(const ToolRunner& runner, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOutput out = runner(Context::Background(), argv);
  if (out.err) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    std::string_view o = unicode::TrimSpaceView(out.output);
    while (!o.empty() && o.back() == '\n') o.remove_suffix(1);
    if (o.empty()) return Fail(errors::Errorf("systemctl %s: %w", joined, out.err));
    return Fail(errors::Errorf("systemctl %s: %w: %s", joined, out.err, o));
  }
  return out.output;
}

Result<std::unique_ptr<windowsServiceManager>> ConnectSystemdServiceManager(
    const SystemdOptions& opts, uint32_t access) {
  if ((access & ~kManagerConnect) != 0 && !(opts.is_root && opts.is_root())) {
    return Fail(
        Error::FromCode(std::error_code(EPERM, std::generic_category()), "manage system units"));
  }
  return std::unique_ptr<windowsServiceManager>(std::make_unique<SystemdManager>(opts));
}

}  // namespace velto::platform
