#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "platform/tasks/tasks.h"

namespace velto::platform {

namespace {

namespace fs = std::filesystem;

Result<std::string> Systemctl(const Context& ctx, const SystemdAgentOptions& opts,
                              std::vector<std::string> args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOutput out = opts.systemctl(ctx, argv);
  if (out.err) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return Fail(errors::Errorf("systemctl %s: %w", joined, out.err));
  }
  return out.output;
}

}  // namespace

std::string UserAgentUnitText(std::string_view exec_start) {
  return Sprintf(
      "[Unit]\n"
      "Description=VeltoCLI per-user system proxy agent\n"
      "\n"
      "[Service]\n"
      "ExecStart=%s\n"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_start);
}

fs::path UserAgentUnitPath(const fs::path& root) {
  return root / "etc/systemd/user" / std::string(kUserAgentUnit);
}

Status InstallSystemdUserAgent(const Context& ctx, const SystemdAgentOptions& opts,
                               std::string_view exec_start) {
  fs::path path = UserAgentUnitPath(opts.root);
  if (auto st = EnsureDir(path.parent_path(), 0755); !st) return st;
  AtomicWriteOptions o;
  o.mode = 0644;
  o.what = "user unit";
  if (auto st = WriteFileAtomic(path, UserAgentUnitText(exec_start), o); !st) return st;
  if (auto r = Systemctl(ctx, opts, {"--global", "enable", std::string(kUserAgentUnit)}); !r) {
    return Fail(r.error());
  }
  return {};
}

Status UninstallSystemdUserAgent(const Context& ctx, const SystemdAgentOptions& opts) {
  fs::path path = UserAgentUnitPath(opts.root);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (auto r = Systemctl(ctx, opts, {"--global", "disable", std::string(kUserAgentUnit)}); !r) {
    return Fail(r.error());
  }
  fs::remove(path, ec);
  if (ec) return Fail(Error::FromCode(ec, "remove " + path.native()));
  return {};
}

Status SystemdUserAgentVerb(const Context& ctx, const SystemdAgentOptions& opts,
                            std::string_view verb) {
  std::error_code ec;
  fs::directory_iterator it(opts.root / "run/user", ec);
  if (ec) return {};  // no user manager runs
  std::vector<uint32_t> uids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().native();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    uids.push_back(static_cast<uint32_t>(std::stoul(n)));
  }
  std::sort(uids.begin(), uids.end());
  Error first;
  for (uint32_t uid : uids) {
    std::string user = opts.user_name ? opts.user_name(uid) : std::string();
    if (user.empty()) continue;
    auto r = Systemctl(
        ctx, opts,
        {"--user", "--machine=" + user + "@.host", std::string(verb), std::string(kUserAgentUnit)});
    if (!r && !first) first = r.error();
  }
  if (first) return Fail(first);
  return {};
}

}  // namespace velto::platform
