/*
 * Serves the machine-wide PATH in two independent ways. The emulated registry calls each load the
 * machine state under root, take any planned fault, record what happened and save before they
 * report a result, so a refused call still leaves its trace. A key is opened first and carries its
 * access bits into later reads and writes. The link functions work on the real file system and
 * first look at what stands at the link's place, then act only on a missing entry or an exact
 * match.
 */
#include "platform/machinepath/machinepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/winerror.h"

namespace velto::platform {

namespace {

namespace fs = std::filesystem;

// Keeps only the root and the granted bits, not the loaded machine: every call sees what was last
// saved, and Close has nothing to release.
class EmulatedKey final : public MachineEnvironmentKey {
 public:
  EmulatedKey(fs::path root, uint32_t access) : root_(std::move(root)), access_(access) {}

  Result<RegistryValue> ReadPath() override {
    auto m = emu::LoadMachine(root_);
    if (!m) return Fail(m.error());
    Error fault = m->TakeFault("RegQueryValue");
    m->calls.push_back("RegQueryValue Path");
    // Saved before the checks below, so a read that ends in an error is still on record.
    if (auto st = emu::SaveMachine(root_, *m); !st) return Fail(st.error());
    if (fault) return Fail(fault);
    if ((access_ & 0x1) == 0) return Fail(WinErr(kErrorAccessDenied));
    if (!m->path) return Fail(WinErr(kErrorFileNotFound));
    if (m->path->type != kRegSZ && m->path->type != kRegExpandSZ) {
      return Fail(errors::Errorf("registry value Path has type %d, not a string", m->path->type));
    }
    return *m->path;
  }

  Status WritePath(const RegistryValue& value) override {
    auto m = emu::LoadMachine(root_);
    if (!m) return Fail(m.error());
    Error fault = m->TakeFault("RegSetValue");
    m->calls.push_back(Sprintf("RegSetValue Path %d", value.type));
    // A planned fault wins over the access check. With access 0x1, 0x1 & 0x2 is 0, so the write
    // gives error 5 and the stored value stays, while the call is still saved.
    if (!fault && (access_ & 0x2) == 0) fault = WinErr(kErrorAccessDenied);
    if (!fault) m->path = value;
    if (auto st = emu::SaveMachine(root_, *m); !st) return Fail(st.error());
    if (fault) return Fail(fault);
    return {};
  }

  Status Close() override { return {}; }

 private:
  fs::path root_;
  uint32_t access_;
};

Error OSError(std::string_view what, int err = errno) {
  return Error::FromCode(std::error_code(err, std::generic_category()), what);
}

}  // namespace

Result<std::unique_ptr<MachineEnvironmentKey>> OpenEmulatedMachineEnvironment(const fs::path& root,
                                                                              uint32_t access) {
  auto m = emu::LoadMachine(root);
  if (!m) return Fail(m.error());
  Error fault = m->TakeFault("RegOpenKey");
  m->calls.push_back(Sprintf("RegOpenKey Environment %#x", access));
  // Only the set-value bit needs admin: without it, access 0x3 gives error 5 but 0x1 opens.
  if (!fault && !m->admin && (access & 0x2) != 0) fault = WinErr(kErrorAccessDenied);
  if (auto st = emu::SaveMachine(root, *m); !st) return Fail(st.error());
  if (fault) return Fail(fault);
  return std::unique_ptr<MachineEnvironmentKey>(std::make_unique<EmulatedKey>(root, access));
}

Status BroadcastEmulatedEnvironmentChanged(const fs::path& root) {
  auto m = emu::LoadMachine(root);
  if (!m) return Fail(m.error());
  Error fault = m->TakeFault("Broadcast");
  if (!fault) ++m->environment_broadcasts;
  if (auto st = emu::SaveMachine(root, *m); !st) return Fail(st.error());
  if (fault) return Fail(fault);
  return {};
}

fs::path PathLink(const fs::path& root) { return root / "usr/local/bin/velto"; }

namespace {
// The link's target when path is a symbolic link; empty for a missing entry; an error for
// anything else.
Result<std::optional<std::string>> LinkTarget(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(OSError("lstat " + path.native()));
  }
  // An entry that is no link gives a present, empty target, distinct from the nullopt of a missing
  // one, so EnsurePathLink does not take the place for free.
  if (!S_ISLNK(st.st_mode)) return std::optional<std::string>(std::string());
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(OSError("readlink " + path.native()));
  // readlink adds no terminating NUL; its count is the only length.
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}
}  // namespace

Status EnsurePathLink(const fs::path& root, const fs::path& binary) {
  fs::path link = PathLink(root);
  auto target = LinkTarget(link);
  if (!target) return Fail(target.error());
  if (target->has_value()) {
    // Compared as text: a relative link to the same file counts as foreign.
    if (**target == binary.native()) return {};
    return Fail(errors::Errorf(
        "%s already exists and does not link to %s; it was left in place: remove it or "
        "install elsewhere",
        link.native(), binary.native()));
  }
  if (auto st = EnsureDir(link.parent_path(), 0755); !st) return st;
  // symlink never replaces an entry, so one created since the check makes this fail with EEXIST.
  if (symlink(binary.c_str(), link.c_str()) != 0) {
    return Fail(OSError("symlink " + link.native()));
  }
  return {};
}

Status RemovePathLink(const fs::path& root, const fs::path& binary) {
  fs::path link = PathLink(root);
  auto target = LinkTarget(link);
  if (!target) return Fail(target.error());
  if (!target->has_value() || **target != binary.native()) return {};
  // ENOENT means the link is already gone, which is the wanted result.
  if (unlink(link.c_str()) != 0 && errno != ENOENT) {
    return Fail(OSError("remove " + link.native()));
  }
  return {};
}

}  // namespace velto::platform
