#include "state/profile_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/hex.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "platform/file/atomic_file.h"
#include "state/profile_files.h"
#include "state/profile_loaders.h"
#include "state/remembered_password.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using detail::OSError;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Code points counted as Go counts runes: an invalid byte is one.
struct RuneScan {
  size_t count = 0;
  bool control = false;
};
RuneScan ScanRunes(std::string_view s) {
  RuneScan scan;
  while (!s.empty()) {
    const unicode::DecodedRune r = unicode::DecodeRune(s);
    ++scan.count;
    scan.control = scan.control || IsControl(r.rune);
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return scan;
}

bool IsText(std::string_view content) {
  return unicode::ValidUTF8(content) && content.find('\0') == std::string_view::npos;
}

bool ValidPayloadVersion(std::string_view v) {
  return !v.empty() && v.find('/') == std::string_view::npos && v.size() >= 8 &&
         v.starts_with("profile-");
}

// Reads a file the daemon was asked to import on a caller's behalf: only a regular file reached
// without a final symbolic link, and never more than one byte past the limit.
Result<std::string> ReadImportFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Fail(errors::Errorf("%w: profile path must name a regular file", ErrInvalidInput));
    }
    return Fail(OSError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = OSError("stat", path, errno);
    ::close(fd);
    return Fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(errors::Errorf("%w: profile path must name a regular file", ErrInvalidInput));
  }
  Result<std::string> data = detail::ReadAtMost(fd, path, kMaxProfileContent);
  ::close(fd);
  return data;
}

}  // namespace

// ---- lookups ----

const Profile* PersistentState::LookupProfileByID(std::string_view id) const {
  for (const Profile& p : Profiles) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

const Profile* PersistentState::LookupProfile(std::string_view reference) const {
  if (const Profile* p = LookupProfileByID(reference)) return p;
  for (const Profile& p : Profiles) {
    if (p.Name == reference) return &p;
  }
  return nullptr;
}

const Profile* PersistentState::SelectedProfile() const {
  return SelectedProfileID.empty() ? nullptr : LookupProfileByID(SelectedProfileID);
}

// ---- names and files ----

std::string newProfileID() {
  std::array<uint8_t, 8> b{};
  Result<size_t> n = config::randomRead(b);
  if (!n || *n != b.size()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return "profile-" + std::to_string(ns.count());
  }
  std::string id = "profile-";
  for (uint8_t v : b) id += Sprintf("%02x", v);
  return id;
}

std::string profileName(std::string_view path) {
  std::string base(path);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (size_t slash = base.rfind('/'); slash != std::string::npos && base.size() > 1) {
    base = base.substr(slash + 1);
  }
  if (base.empty()) base = ".";
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

std::string profileDir(const config::Paths& paths) {
  if (!paths.ProfilesDir.empty()) return paths.ProfilesDir;
  return (fs::path(paths.ConfigDir) / "profiles").native();
}

std::string profileContentPath(const config::Paths& paths, const Profile& profile) {
  std::string name = profile.ID;
  if (ValidPayloadVersion(profile.PayloadVersion)) name += "." + profile.PayloadVersion;
  name += ".profile";
  return (fs::path(profileDir(paths)) / name).native();
}

Status writeProfileContent(std::string_view content, const config::Paths& paths,
                           const Profile& profile) {
  if (Status s = config::EnsurePaths(paths); !s) return s;
  if (Status s = platform::WriteFileAtomic(profileContentPath(paths, profile), content,
                                           {.mode = 0600, .what = "profile content"});
      !s) {
    return Fail(errors::Errorf("write profile content %q: %w", profile.ID, s.error()));
  }
  return {};
}

Result<std::string> LoadProfileContent(const config::Paths& paths, const Profile& profile) {
  Result<std::string> data = platform::ReadFile(profileContentPath(paths, profile));
  if (!data) return Fail(errors::Errorf("read profile content %q: %w", profile.ID, data.error()));
  return data;
}

// ---- recognition and validation ----

bool looksLikeVeltosocksConfig(std::string_view text) {
  for (std::string_view key :
       {"\"server\"", "\"server_port\"", "\"method\"", "\"password\"", "\"public_key\""}) {
    if (text.find(key) != std::string_view::npos) return true;
  }
  return false;
}

Result<std::string> detectProfileProtocol(std::string_view name, std::string_view content) {
  const std::string n = unicode::ToLower(unicode::TrimSpace(name));
  const std::string c = unicode::ToLower(content);
  const bool wireguard =
      c.find("[interface]") != std::string::npos && c.find("[peer]") != std::string::npos;
  if (n.ends_with(".ovpn")) return std::string("openvpn");
  if (n.ends_with(".conf") && wireguard) return std::string("wireguard");
  if (n.ends_with(".json") && looksLikeVeltosocksConfig(c)) return std::string("veltosocks");
  if (wireguard) return std::string("wireguard");
  if (looksLikeVeltosocksConfig(c)) return std::string("veltosocks");
  return Fail(errors::Errorf("%w: unsupported profile format", ErrInvalidInput));
}

bool ValidProfileJSONUnicode(std::string_view s) {
  size_t i = 0;
  while (i + 1 < s.size()) {
    if (s[i] != '\\') {
      // Straight to the next backslash: only escapes are checked.
      const void* next = std::memchr(s.data() + i, '\\', s.size() - i);
      if (next == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(next) - s.data());
      continue;
    }
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    if (s.size() - (i + 2) < 4) return false;
    const int v = hex::Value(s.substr(i + 2, 4));
    if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF)) return false;
    if (v < 0xD800 || v > 0xDBFF) {
      i += 6;
      continue;
    }
    if (s.size() - (i + 6) < 6 || s[i + 6] != '\\' || s[i + 7] != 'u') return false;
    const int low = hex::Value(s.substr(i + 8, 4));
    if (low < 0xDC00 || low > 0xDFFF) return false;
    i += 12;
  }
  return true;
}

Status validateProfilePayload(const ResolveProfileDataFunc& resolve, std::string_view content,
                              std::string_view listen_address, int listen_port, bool allow_legacy,
                              const Profile& profile) {
  if (content.size() > kMaxProfileContent || !IsText(content)) {
    return Fail(
        errors::Errorf("%w: profile must be valid UTF-8 text up to 1 MiB", ErrInvalidInput));
  }
  const std::string& protocol = profile.Protocol;
  if (protocol != "veltosocks" && protocol != "wireguard") {
    return Fail(errors::Errorf("%w: this profile format cannot be edited", ErrInvalidInput));
  }
  if (protocol == "veltosocks") {
    if (!ValidProfileJSONUnicode(content)) {
      return Fail(
          errors::Errorf("%w: invalid Unicode escape in Veltosocks profile", ErrInvalidInput));
    }
    auto [version, ok] = veltosocksProfileVersion(content);
    if (ok && version != 0 && version != 36 && !(allow_legacy && version == 35)) {
      return Fail(errors::Errorf("%w: Veltosocks profiles require ss_version 36", ErrInvalidInput));
    }
  }
  Status resolved =
      resolve
          ? resolve("imported.profile", content, listen_address, listen_port, profile)
          : resolveProfileData("imported.profile", content, listen_address, listen_port, profile);
  if (resolved) return {};
  const Error& err = resolved.error();
  if (const json::SyntaxError* syntax = errors::As<json::SyntaxError>(err);
      syntax != nullptr && syntax->offset > 0 && syntax->offset <= content.size()) {
    const std::string_view before = content.substr(0, syntax->offset - 1);
    const int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    return Fail(errors::Errorf("%w: invalid Veltosocks JSON at line %d", ErrInvalidInput, line));
  }
  if (const wireGuardConfigLineError* line = errors::As<wireGuardConfigLineError>(err)) {
    return Fail(errors::Errorf("%w: %s", ErrInvalidInput, line->Error()));
  }
  if (errors::Is(err, ErrV36Auth)) {
    return Fail(errors::Errorf("%w: %w", ErrInvalidInput, ErrV36Auth));
  }
  return Fail(errors::Errorf("%w: invalid %s profile configuration", ErrInvalidInput, protocol));
}

Result<Profile> normalizeProfileMetadata(std::string_view name, std::string_view region,
                                         const std::vector<std::string>& tags) {
  Profile out;
  out.Name = unicode::TrimSpace(name);
  if (const RuneScan scan = ScanRunes(out.Name);
      scan.count < 1 || scan.count > 128 || scan.control) {
    return Fail(errors::Errorf(
        "%w: profile name must contain 1 to 128 characters without control characters",
        ErrInvalidInput));
  }
  out.Region = unicode::ToLower(unicode::TrimSpace(region));
  if (!out.Region.empty() &&
      (out.Region.size() != 2 || !std::all_of(out.Region.begin(), out.Region.end(),
                                              [](char c) { return c >= 'a' && c <= 'z'; }))) {
    return Fail(errors::Errorf("%w: profile region must be a two-letter code", ErrInvalidInput));
  }
  std::vector<std::string> folded;
  for (const std::string& raw : tags) {
    std::string tag = unicode::TrimSpace(raw);
    if (tag.empty()) continue;
    std::string lower = unicode::ToLower(tag);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end()) continue;
    const RuneScan scan = ScanRunes(tag);
    if (out.Tags.size() >= 16 || scan.count > 40 || scan.control ||
        tag.find(',') != std::string::npos) {
      return Fail(errors::Errorf(
          "%w: use at most 16 profile tags, each up to 40 characters and without commas or "
          "control characters",
          ErrInvalidInput));
    }
    folded.push_back(std::move(lower));
    out.Tags.push_back(std::move(tag));
  }
  return out;
}

// ---- import ----

Result<ProfileUpdate> saveImportedProfile(Store& store, std::string_view content,
                                          std::string_view owner, const Profile& profile) {
  const config::Paths paths = store.Paths();
  bool written = false;
  Result<PersistentState> saved = store.Update([&](PersistentState& st) -> Status {
    if (st.LookupProfile(profile.Name) != nullptr) {
      return Fail(errors::Errorf("%w: profile name already exists", ErrInvalidInput));
    }
    if (Status s = writeProfileContent(content, paths, profile); !s) return s;
    written = true;
    st.Profiles.push_back(profile);
    if (!owner.empty()) st.ProfileOwners[profile.ID] = std::string(owner);
    return {};
  });
  if (!saved) {
    // Nothing references the payload now; a failed removal is left to the reconciliation.
    if (written) (void)::unlink(profileContentPath(paths, profile).c_str());
    return Fail(saved.error());
  }
  return ProfileUpdate{profile, std::move(*saved)};
}

Result<ProfileUpdate> ImportProfile(Store& store, std::string_view raw_path,
                                    std::string_view owner) {
  const std::string path = unicode::TrimSpace(raw_path);
  if (path.empty()) return Fail(errors::Errorf("%w: profile path is required", ErrInvalidInput));
  Result<std::string> content = ReadImportFile(path);
  if (!content) return Fail(errors::Errorf("read profile %q: %w", path, content.error()));
  return ImportProfileFileContent(store, path, *content, owner);
}

Result<ProfileUpdate> ImportProfileFileContent(Store& store, std::string_view raw_path,
                                               std::string_view content, std::string_view owner) {
  const std::string path = unicode::TrimSpace(raw_path);
  if (path.empty()) return Fail(errors::Errorf("%w: profile path is required", ErrInvalidInput));
  if (content.size() > kMaxProfileContent) {
    return Fail(errors::Errorf("%w: profile content exceeds 1 MiB", ErrInvalidInput));
  }
  Result<std::string> protocol = detectProfileProtocol(path, content);
  if (!protocol) return Fail(protocol.error());
  // The file's name becomes the profile's name, under the same rules as a typed one.
  Result<Profile> meta = normalizeProfileMetadata(profileName(path), "", {});
  if (!meta) return Fail(meta.error());

  Profile profile;
  profile.ID = newProfileID();
  profile.Name = std::move(meta->Name);
  profile.Protocol = std::move(*protocol);
  profile.Source = "imported";
  profile.ImportedAt = nowUTC();
  // The same checks as an import of typed content: text only, and every format the editor knows
  // must parse. OpenVPN files are not parsed here, but binary ones are refused all the same.
  const std::string_view text = withoutBOM(content);
  if (!IsText(text)) {
    return Fail(errors::Errorf("%w: profile content must be UTF-8 text", ErrInvalidInput));
  }
  if (profile.Protocol == "veltosocks" || profile.Protocol == "wireguard") {
    if (Status s = validateProfilePayload(store.profileDataResolver(), text, "", 0, false, profile);
        !s) {
      return Fail(s.error());
    }
  }
  return saveImportedProfile(store, content, owner, profile);
}

Result<ProfileUpdate> ImportProfileContent(Store& store, std::string_view name,
                                           std::string_view region,
                                           const std::vector<std::string>& tags,
                                           std::string_view content,
                                           std::string_view listen_address, int listen_port,
                                           std::string_view owner) {
  Result<Profile> meta = normalizeProfileMetadata(name, region, tags);
  if (!meta) return Fail(meta.error());
  if (content.size() > kMaxProfileContent) {
    return Fail(errors::Errorf("%w: profile content exceeds 1 MiB", ErrInvalidInput));
  }
  if (content.starts_with(kBOM)) content.remove_prefix(kBOM.size());
  if (!IsText(content)) {
    return Fail(errors::Errorf("%w: profile content must be UTF-8 text", ErrInvalidInput));
  }
  Profile profile = std::move(*meta);
  profile.ID = newProfileID();
  if (unicode::TrimSpace(content).starts_with("{")) {
    profile.Protocol = "veltosocks";
  } else {
    Result<std::string> detected = detectProfileProtocol("", content);
    if (!detected || *detected != "wireguard") {
      return Fail(errors::Errorf("%w: expected Veltosocks JSON or WireGuard configuration",
                                 ErrInvalidInput));
    }
    profile.Protocol = "wireguard";
  }
  profile.Source = "imported";
  profile.ImportedAt = nowUTC();
  if (Status s = validateProfilePayload(store.profileDataResolver(), content, listen_address,
                                        listen_port, false, profile);
      !s) {
    return Fail(s.error());
  }
  return saveImportedProfile(store, content, owner, profile);
}

}  // namespace velto::state
