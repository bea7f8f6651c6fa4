// The machine PATH entry of the install directory, edited in place with every other entry and
// the value's type kept.
#include "base/unicode.h"
#include "daemon/internal.h"
#include "platform/machine/winerror.h"

namespace velto::daemon {

namespace {

// Strips blanks and then double quotes at both ends, so "C:\velto" in quotes compares as C:\velto.
// Serves comparison only; the edits write surviving entries with their quotes.
std::string_view TrimEntry(std::string_view e) {
  std::string_view t = unicode::TrimSpaceView(e);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return t;
}

// An entry that trims to nothing, as between two semicolons, matches no directory.
bool EntryMatches(std::string_view entry, std::string_view dir) {
  std::string_view e = TrimEntry(entry);
  return !e.empty() && sameWindowsPath(e, dir);
}

// Keeps empty pieces, so a;;b gives a, an empty piece and b, and joining them restores the text.
// The views point into path, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = path.find(';', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? path.npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

enum class Edit { kAdd, kRemove };

// Leaves the decision to the text functions below and writes only when they report a change. A
// blank directory succeeds before the key is opened.
Status EditMachinePath(ServicePlatform& p, std::string_view dir_in, Edit edit) {
  std::string dir = TrimSpace(dir_in);
  if (dir.empty()) return {};
  auto key = p.openMachineEnvironment(platform::kEnvironmentKeyAccess);
  if (!key) {
    if (platform::IsWinErr(key.error(), platform::kErrorAccessDenied)) {
      return Fail(errors::Errorf("update machine PATH requires Administrator: %w", key.error()));
    }
    return Fail(errors::Errorf("open machine environment registry: %w", key.error()));
  }
  // Closes the key on every return below; a failed close does not alter the returned status.
  struct Closer {
    platform::MachineEnvironmentKey& k;
    ~Closer() { (void)k.Close(); }
  } closer{**key};
  platform::RegistryValue value;
  auto read = (*key)->ReadPath();
  if (!read) {
    // A missing value counts as an empty PATH, which an add then creates. Any other read error
    // stops here, before a write could replace entries that were never read.
    if (!platform::IsWinErr(read.error(), platform::kErrorFileNotFound)) {
      return Fail(errors::Errorf("read machine PATH: %w", read.error()));
    }
    if (edit == Edit::kRemove) return {};  // nothing to take off
  } else {
    value = *read;
  }
  auto [text, changed] = edit == Edit::kAdd ? windowsPathWithDir(value.text, dir)
                                            : windowsPathWithoutDir(value.text, dir);
  if (!changed) return {};
  // REG_EXPAND_SZ has to survive the rewrite, or references such as %SystemRoot% in other entries
  // would no longer be expanded.
  platform::RegistryValue next{
      text, value.type == platform::kRegExpandSZ ? platform::kRegExpandSZ : platform::kRegSZ};
  if (auto st = (*key)->WritePath(next); !st) {
    return Fail(errors::Errorf("write machine PATH: %w", st.error()));
  }
  (void)p.broadcastWindowsEnvironmentChanged();  // a missed broadcast does not undo the write
  return {};
}

}  // namespace

bool windowsPathContainsDir(std::string_view path, std::string_view dir) {
  for (std::string_view e : SplitPath(path)) {
    if (EntryMatches(e, dir)) return true;
  }
  return false;
}

std::pair<std::string, bool> windowsPathWithDir(std::string_view path, std::string_view dir_in) {
  std::string dir = TrimSpace(dir_in);
  if (dir.empty() || windowsPathContainsDir(path, dir)) return {std::string(path), false};
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) return {dir, true};
  // C:\a and C:\a; both end up as C:\a;C:\velto, without an empty entry in between.
  if (!trimmed.ends_with(';')) trimmed += ';';
  return {trimmed + dir, true};
}

std::pair<std::string, bool> windowsPathWithoutDir(std::string_view path, std::string_view dir_in) {
  std::string dir = TrimSpace(dir_in);
  if (dir.empty()) return {std::string(path), false};
  std::string out;
  bool dropped = false, first = true;
  for (std::string_view e : SplitPath(path)) {
    if (EntryMatches(e, dir)) {
      dropped = true;
      continue;
    }
    // Testing first rather than an empty out keeps a leading empty entry: taking C:\velto from
    // ;C:\a;C:\velto leaves ;C:\a.
    if (!first) out += ';';
    out += e;
    first = false;
  }
  if (!dropped) return {std::string(path), false};
  return {out, true};
}

Status ensureWindowsInstallDirInMachinePath(ServicePlatform& p, std::string_view dir) {
  return EditMachinePath(p, dir, Edit::kAdd);
}

Status removeWindowsInstallDirFromMachinePath(ServicePlatform& p, std::string_view dir) {
  return EditMachinePath(p, dir, Edit::kRemove);
}

}  // namespace velto::daemon
