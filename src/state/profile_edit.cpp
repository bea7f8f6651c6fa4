// Reading a profile for the editor, replacing its text, changing its metadata and deleting it.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "log/logx/logx.h"
#include "state/profile_files.h"
#include "state/profile_loaders.h"
#include "state/profile_store.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using detail::OSError;

// A profile without an owner entry yields an empty string, and the access callback decides what
// that means.
std::string OwnerOf(const PersistentState& st, const std::string& id) {
  auto it = st.ProfileOwners.find(id);
  return it == st.ProfileOwners.end() ? std::string() : it->second;
}

// A null callback refuses everyone; access is never granted by leaving it out.
bool Allowed(const ProfileAccessFunc& access, const PersistentState& st, const std::string& id) {
  return access && access(OwnerOf(st, id));
}

Error ChangeRefused() {
  return errors::Errorf("%w: only the profile owner or an administrator may change the profile",
                        ErrAuthentication);
}

Error ProfileChanged() {
  return errors::Errorf("%w: profile changed; reopen the editor before saving", ErrInvalidInput);
}

// Reads at most one byte past the limit, telling open and read failures apart.
Result<std::string> ReadStoredPayload(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Errorf("open profile content: %w", OSError("open", path, errno)));
  // The extra byte lets the caller tell a payload of exactly the limit from a longer one; an
  // oversized text is not refused here.
  Result<std::string> data = detail::ReadAtMost(fd, path, kMaxProfileContent);
  ::close(fd);
  if (!data) return Fail(errors::Errorf("read profile content: %w", data.error()));
  return data;
}

// Used for reading and again inside a save, so both compute the revision the same way. Existence
// is checked first, then access, then format, so the payload file is opened only for a permitted
// caller.
Result<EditableProfile> editableProfile(const PersistentState& st, const config::Paths& paths,
                                        std::string_view id, const ProfileAccessFunc& access) {
  const Profile* p = st.LookupProfileByID(id);
  if (p == nullptr) return Fail(errors::Errorf("%w: profile not found", ErrNotFound));
  if (!Allowed(access, st, p->ID)) {
    return Fail(errors::Errorf(
        "%w: only the profile owner or an administrator may access the configuration text",
        ErrAuthentication));
  }
  if (p->Source.str() != "imported" ||
      (p->Protocol != "veltosocks" && p->Protocol != "wireguard")) {
    return Fail(errors::Errorf("%w: this profile format cannot be edited", ErrInvalidInput));
  }
  Result<std::string> content = ReadStoredPayload(profileContentPath(paths, *p));
  if (!content) return Fail(content.error());
  if (content->size() > kMaxProfileContent || !unicode::ValidUTF8(*content) ||
      content->find('\0') != std::string::npos) {
    return Fail(
        errors::Errorf("%w: stored profile must be valid UTF-8 text up to 1 MiB", ErrInvalidInput));
  }
  EditableProfile out;
  out.Profile = *p;
  out.Revision = profileRevision(*p, *content);
  out.Content = std::move(*content);
  return out;
}

}  // namespace

// Hashes the record's JSON, a zero byte and the payload with SHA-256, giving 64 hex digits that
// change with a marshalled field or the text. JSON escapes control characters, so the zero byte
// marks one clear boundary.
std::string profileRevision(const Profile& profile, std::string_view content) {
  std::string data = json::Marshal(profile);
  data.push_back('\0');
  data.append(content);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  std::string hex;
  for (uint8_t b : digest) hex += Sprintf("%02x", b);
  return hex;
}

Result<EditableProfile> ReadEditableProfile(Store& store, std::string_view profile_id,
                                            const ProfileAccessFunc& access) {
  std::lock_guard<std::mutex> guard(store.mu());
  // The mutex is taken before the file lock, and both are held until return, so the state load and
  // the payload read happen under the same locks.
  Result<platform::FileLock> lock = store.lockForWrite();
  if (!lock) return Fail(lock.error());
  Result<PersistentState> st = store.loadLocked();
  if (!st) return Fail(st.error());
  return editableProfile(*st, store.Paths(), profile_id, access);
}

Result<Profile> SaveEditableProfile(const Context& ctx, Store& store, std::string_view profile_id,
                                    std::string_view expected_revision, std::string_view name,
                                    std::string_view region, const std::vector<std::string>& tags,
                                    std::string_view content, std::string_view listen_address,
                                    int listen_port, const ProfileAccessFunc& access) {
  return saveEditableProfile(ctx, store, profile_id, expected_revision, name, region, tags, content,
                             listen_address, listen_port, access, syncProfileDirectory);
}

// Publishes a new version in three steps: change checks the request and builds the record,
// before_save writes the payload under a new file name, and after_save removes older payloads. The
// old payload stays until the record naming the new one is saved, so an earlier failure leaves the
// old version usable.
Result<Profile> saveEditableProfile(const Context& ctx, Store& store, std::string_view profile_id,
                                    std::string_view expected_revision, std::string_view name,
                                    std::string_view region, const std::vector<std::string>& tags,
                                    std::string_view content, std::string_view listen_address,
                                    int listen_port, const ProfileAccessFunc& access,
                                    const DirectorySyncFunc& sync_dir) {
  Result<Profile> meta = normalizeProfileMetadata(name, region, tags);
  if (!meta) return Fail(meta.error());
  const config::Paths paths = store.Paths();
  const std::string pdir = profileDir(paths);
  std::string state_dir = fs::path(paths.StateFile).parent_path().native();
  // A bare file name such as "state.json" has an empty parent path, and the directory sync needs a
  // name to open, so the current directory is used.
  if (state_dir.empty()) state_dir = ".";

  Profile next;
  std::string next_path;
  bool written = false;
  Error durability;

  auto change = [&](PersistentState& st) -> Status {
    Result<EditableProfile> current = editableProfile(st, paths, profile_id, access);
    if (!current) return Fail(current.error());
    // Record and file are read afresh here, so an edit made since the caller opened the profile
    // shows as a different revision and is refused instead of overwritten.
    if (current->Revision != expected_revision) return Fail(ProfileChanged());
    if (const Profile* other = st.LookupProfile(meta->Name);
        other != nullptr && other->ID != current->Profile.ID) {
      return Fail(errors::Errorf("%w: profile name already exists", ErrInvalidInput));
    }
    next = current->Profile;
    next.Name = meta->Name;
    next.Region = meta->Region;
    next.Tags = meta->Tags;
    // PayloadVersion must change so that the new text gets its own file beside the old one, and
    // MetadataVersion so that a metadata update still holding the earlier version is refused.
    const std::string token = newProfileID();
    next.PayloadVersion = token;
    next.MetadataVersion = token;
    // A profile stored at the legacy version may stay there; no other profile may move to it.
    bool legacy = false;
    if (next.Protocol == "veltosocks") {
      auto [version, ok] = veltosocksProfileVersion(current->Content);
      // Read from the stored text, not the submitted one; a version that could not be read counts
      // as not legacy.
      legacy = ok && version == 35;
    }
    if (Status s = validateProfilePayload(store.profileDataResolver(), content, listen_address,
                                          listen_port, legacy, next);
        !s) {
      return s;
    }
    for (Profile& p : st.Profiles) {
      if (p.ID == next.ID) p = next;
    }
    next_path = profileContentPath(paths, next);
    return {};
  };
  auto before_save = [&](const PersistentState&) -> Status {
    if (Error e = ctx.Err()) return Fail(e);
    if (Status s = writeProfileContent(content, paths, next); !s) return s;
    written = true;
    // The new file's directory entry must reach storage before the state names it; otherwise a
    // crash could leave a saved record pointing at a missing payload.
    if (Status s = sync_dir(pdir); !s) {
      return Fail(errors::Errorf("sync profile directory: %w", s.error()));
    }
    if (Error e = ctx.Err()) return Fail(e);
    return {};
  };
  auto after_save = [&](const PersistentState&, const PersistentState&) -> Status {
    // While this sync is unconfirmed, a crash may bring back the old record, so the old payloads
    // are kept. The hook reports success to the store, and the error reaches the caller through
    // durability.
    if (Status s = sync_dir(state_dir); !s) {
      durability = s.error();
      return {};
    }
    // The new version is in force by now, so a failed cleanup is only logged; leftover payloads
    // are tried again at the profile's next save or its deletion.
    if (Status s = removeSupersededProfileVersions(next.ID, next_path, paths); !s) {
      logx::Warnf("could not reclaim superseded payloads for profile %s: %v", next.ID, s.error());
    }
    if (Status s = sync_dir(pdir); !s) {
      logx::Warnf("could not sync profile directory after replacement: %v", s.error());
    }
    return {};
  };

  Result<PersistentState> saved = store.UpdateWithHooks(change, before_save, after_save);
  if (!saved) {
    // Only a payload this call finished writing is removed; when change refuses the request,
    // next_path may still be empty.
    if (written) (void)::unlink(next_path.c_str());
    return Fail(saved.error());
  }
  if (durability) {
    return Fail(errors::Errorf(
        "profile was published but storage durability could not be confirmed; reopen the "
        "editor: %w",
        durability));
  }
  return next;
}

// Changes only the record: PayloadVersion stays, so the payload file is neither renamed nor
// rewritten. The checks all come before the first assignment to the profile.
Result<ProfileUpdate> UpdateProfileMetadata(Store& store, std::string_view profile_id,
                                            std::string_view name, std::string_view region,
                                            const std::vector<std::string>& tags,
                                            const std::optional<std::string>& expected_version,
                                            const ProfileAccessFunc& access) {
  Result<Profile> meta = normalizeProfileMetadata(name, region, tags);
  if (!meta) return Fail(meta.error());
  Profile updated;
  Result<PersistentState> saved = store.Update([&](PersistentState& st) -> Status {
    for (Profile& p : st.Profiles) {
      if (p.ID != profile_id) continue;
      // Renaming is changing: the same rules as for the text apply.
      if (p.Source.str() != "imported") {
        return Fail(errors::Errorf("%w: profile %q is not editable", ErrInvalidInput, p.ID));
      }
      if (!Allowed(access, st, p.ID)) return Fail(ChangeRefused());
      // Without an expected version this check is skipped and the last writer wins.
      if (expected_version && *expected_version != p.MetadataVersion) {
        return Fail(ProfileChanged());
      }
      if (const Profile* other = st.LookupProfile(meta->Name);
          other != nullptr && other->ID != p.ID) {
        return Fail(errors::Errorf("%w: profile name already exists", ErrInvalidInput));
      }
      p.Name = meta->Name;
      p.Region = meta->Region;
      p.Tags = meta->Tags;
      p.MetadataVersion = newProfileID();
      updated = p;
      return {};
    }
    return Fail(errors::Errorf("%w: profile not found", ErrNotFound));
  });
  if (!saved) return Fail(saved.error());
  return ProfileUpdate{std::move(updated), std::move(*saved)};
}

Result<ProfileUpdate> DeleteProfile(const Context& ctx, Store& store, std::string_view reference,
                                    const ProfileAccessFunc& access) {
  return deleteProfile(ctx, store, reference, false, access);
}

Result<ProfileUpdate> DeleteProfileByID(const Context& ctx, Store& store,
                                        std::string_view profile_id,
                                        const ProfileAccessFunc& access) {
  return deleteProfile(ctx, store, profile_id, true, access);
}

// Drops the record in change and deletes the files only in after_save, so a cancelled or refused
// deletion still has its payload.
Result<ProfileUpdate> deleteProfile(const Context& ctx, Store& store, std::string_view raw_ref,
                                    bool id_only, const ProfileAccessFunc& access) {
  const std::string reference = unicode::TrimSpace(raw_ref);
  if (reference.empty()) {
    return Fail(errors::Errorf("%w: profile ID is required", ErrInvalidInput));
  }
  const config::Paths paths = store.Paths();
  Profile removed;

  auto change = [&](PersistentState& st) -> Status {
    const Profile* found = st.LookupProfileByID(reference);
    // The ID is tried first, so when one profile's name equals another's ID, the reference means
    // the profile with that ID.
    if (found == nullptr && !id_only) found = st.LookupProfile(reference);
    if (found == nullptr) {
      return Fail(errors::Errorf("%w: profile %q not found", ErrNotFound, reference));
    }
    if (found->Source.str() != "imported") {
      return Fail(errors::Errorf("%w: profile %q is not deletable", ErrInvalidInput, reference));
    }
    if (!Allowed(access, st, found->ID)) return Fail(ChangeRefused());
    // found points into st.Profiles and is no longer valid once the erase runs, so the record is
    // copied first.
    removed = *found;
    std::erase_if(st.Profiles, [&](const Profile& p) { return p.ID == removed.ID; });
    st.ProfileOwners.erase(removed.ID);
    // The selection and the last connect target are cleared only if they name this profile; left
    // alone, they would hold an ID that no longer resolves.
    if (st.SelectedProfileID == removed.ID) st.SelectedProfileID.clear();
    if (st.LastConnect.Kind.str() == "profile" && st.LastConnect.Value == removed.ID) {
      st.LastConnect = LastConnectTarget{};
    }
    st.LastError.clear();
    return {};
  };
  auto before_save = [&](const PersistentState&) -> Status {
    if (Error e = ctx.Err()) return Fail(e);
    return {};
  };
  auto after_save = [&](const PersistentState&, const PersistentState&) -> Status {
    const std::string current = profileContentPath(paths, removed);
    // Older versions go first and the current payload last, so a failed sweep leaves the file the
    // removed record names. Unlike in a save, the failure is returned to the store.
    if (Status s = removeSupersededProfileVersions(removed.ID, current, paths); !s) {
      return Fail(errors::Errorf("remove superseded profile payloads: %w", s.error()));
    }
    if (::unlink(current.c_str()) != 0 && errno != ENOENT) {
      return Fail(
          errors::Errorf("remove profile %q: %w", removed.ID, OSError("remove", current, errno)));
    }
    return {};
  };
  Result<PersistentState> saved = store.UpdateWithHooks(change, before_save, after_save);
  if (!saved) return Fail(saved.error());
  return ProfileUpdate{std::move(removed), std::move(*saved)};
}

// Handles plain and versioned file names: for ID "abc", "abc.profile" and "abc.profile-1.profile"
// are removed unless one is keep, while "abcd.profile" and "abc.backup.profile" stay. It stops at
// the first file it cannot remove, leaving the rest for a later call.
Status removeSupersededProfileVersions(std::string_view profile_id, const std::string& keep,
                                       const config::Paths& paths) {
  const std::string dir = profileDir(paths);
  Result<std::vector<detail::DirEntry>> entries = detail::ListDir(dir);
  if (!entries) {
    if (errors::CodeOf(entries.error()) == std::errc::no_such_file_or_directory) return {};
    return Fail(entries.error());
  }
  for (const detail::DirEntry& e : *entries) {
    const std::string_view name = e.name;
    if (!name.ends_with(".profile") || !e.regular) continue;
    std::string_view stem = name.substr(0, name.size() - std::string_view(".profile").size());
    const size_t dot = stem.find('.');
    if (stem.substr(0, dot) != profile_id) continue;
    if (dot != std::string_view::npos) {
      const std::string_view version = stem.substr(dot + 1);
      if (!version.starts_with("profile-") || version.size() < 8 ||
          version.find('.') != std::string_view::npos) {
        continue;
      }
    }
    const std::string full = (fs::path(dir) / name).native();
    // The paths are compared as plain text, so keep must be spelled as this directory joined with
    // the file name; another spelling of the same path would not be spared.
    if (full == keep) continue;
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) return Fail(OSError("remove", full, errno));
  }
  return {};
}

}  // namespace velto::state
