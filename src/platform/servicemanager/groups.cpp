// The operator group through the machine's own account tools, so that the account database's
// locks, shadow files and caches are handled as the administrator's own edits handle them.
#include <pwd.h>

#include <cstdio>

#include "base/format.h"
#include "platform/servicemanager/systemd.h"

namespace velto::platform {

namespace {

// The tools edit the root's /etc when it is not the machine's own.
std::vector<std::string> WithPrefix(const OperatorGroupOptions& opts,
                                    std::vector<std::string> argv) {
  if (opts.root.lexically_normal() != "/") {
    argv.insert(argv.begin() + 1, {"--prefix", opts.root.native()});
  }
  return argv;
}

Status Run(const Context& ctx, const OperatorGroupOptions& opts, std::vector<std::string> argv,
           int success_too = 0) {
  argv = WithPrefix(opts, std::move(argv));
  ToolOutput out = opts.run(ctx, argv);
  if (!out.err || (success_too != 0 && out.exit_code == success_too)) return {};
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  std::string o = out.output;
  while (!o.empty() && (o.back() == '\n' || o.back() == ' ')) o.pop_back();
  if (o.empty()) return Fail(errors::Errorf("%s: %w", joined, out.err));
  return Fail(errors::Errorf("%s: %w: %s", joined, out.err, o));
}

// groupdel's and usermod's exit status for a group that does not exist.
constexpr int kNoSuchGroup = 6;

}  // namespace

Status EnsureOperatorGroup(const Context& ctx, const OperatorGroupOptions& opts,
                           std::string_view group) {
  // --force: an existing group is kept as it is, members included.
  return Run(ctx, opts, {"groupadd", "--force", "--system", std::string(group)});
}

Status AddOperatorGroupMember(const Context& ctx, const OperatorGroupOptions& opts,
                              std::string_view group, std::string_view user) {
  return Run(ctx, opts, {"usermod", "--append", "--groups", std::string(group), std::string(user)});
}

Status RemoveOperatorGroup(const Context& ctx, const OperatorGroupOptions& opts,
                           std::string_view group) {
  return Run(ctx, opts, {"groupdel", std::string(group)}, kNoSuchGroup);
}

std::optional<std::string> AccountNameUnder(const std::filesystem::path& root, uid_t uid) {
  if (root.lexically_normal() == "/") {
    passwd pw{}, *out = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return std::nullopt;
    return std::string(out->pw_name);
  }
  std::FILE* f = std::fopen((root / "etc/passwd").c_str(), "re");
  if (f == nullptr) return std::nullopt;
  std::optional<std::string> name;
  passwd pw{}, *out = nullptr;
  char buf[4096];
  while (::fgetpwent_r(f, &pw, buf, sizeof buf, &out) == 0 && out != nullptr) {
    if (out->pw_uid == uid) {
      name = out->pw_name;
      break;
    }
  }
  std::fclose(f);
  return name;
}

}  // namespace velto::platform
