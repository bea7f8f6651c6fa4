// The profile store: connection profiles the user imports (veltosocks JSON and WireGuard
// configurations; OpenVPN files are kept but cannot be edited or connected).
//
// A profile is a Profile record in the state's profiles list plus a payload file with its text
// in the profiles directory. Every change of the records runs inside the state store's update,
// under its mutex and the state file's lock; a payload file is written inside that update before
// the state that references it, and removed again when the update fails. A replaced text goes to
// a new payload file, the state is switched to it, and only then are the older files removed, so
// a crash at any point leaves the state referencing a complete payload; files a crash leaves
// unreferenced are reclaimed by ReconcileProfilePayloads at daemon start.
//
// Who may read or change a profile is decided by the caller (the control service, from the
// identity on the control socket) and handed in as a ProfileAccessFunc; the store applies it to
// reading, replacing, renaming and deleting alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "state/daemon_status.h"  // ProfilesResponse, the profile list's reply
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::state {

// The largest profile text the store takes or hands out.
inline constexpr size_t kMaxProfileContent = 1 << 20;

// A profile's text for the editor, with the revision a save must hand back.
struct EditableProfile {
  state::Profile Profile;
  std::string Content;
  std::string Revision;  // 64 lower-case hex digits; opaque to clients

  static constexpr auto kFields =
      std::tuple{json::Field{"profile", &EditableProfile::Profile, json::Always},
                 json::Field{"content", &EditableProfile::Content, json::Always},
                 json::Field{"revision", &EditableProfile::Revision, json::Always}};
};

// A changed profile and the state as saved.
struct ProfileUpdate {
  state::Profile Profile;
  PersistentState State;
};

// Given the profile's owner ("" when it has none), whether the caller may see and change it. An
// empty function refuses.
using ProfileAccessFunc = std::function<bool(std::string_view owner)>;
// Makes the creation, rename and removal of files in a directory durable.
using DirectorySyncFunc = std::function<Status(const std::string& dir)>;

// ---- import ----

// Imports a regular file (no link, device or pipe) of at most kMaxProfileContent bytes, named
// after its base name. The daemon reads it with more rights than its caller, so `owner` (the
// caller's identity, "" for the command line without a daemon) becomes the profile's owner.
Result<ProfileUpdate> ImportProfile(Store& store, std::string_view path, std::string_view owner);
// The same for a file the caller read itself (with its own rights): `path` only names the
// profile and tells its format; nothing is opened.
Result<ProfileUpdate> ImportProfileFileContent(Store& store, std::string_view path,
                                               std::string_view content, std::string_view owner);
// Imports text with its metadata, validated with the daemon's default SOCKS5 listener.
Result<ProfileUpdate> ImportProfileContent(Store& store, std::string_view name,
                                           std::string_view region,
                                           const std::vector<std::string>& tags,
                                           std::string_view content,
                                           std::string_view listen_address, int listen_port,
                                           std::string_view owner);
// One update appending the record, with its payload written inside it; the payload is removed
// when the update fails.
Result<ProfileUpdate> saveImportedProfile(Store& store, std::string_view content,
                                          std::string_view owner, const Profile& profile);

// ---- payload files ----

// Reads a profile's payload; takes no lock (payloads are replaced by rename and removed only
// once no saved state references them).
Result<std::string> LoadProfileContent(const config::Paths& paths, const Profile& profile);
// ProfilesDir, or "profiles" under ConfigDir when it is empty.
std::string profileDir(const config::Paths& paths);
// "<id>.<payload_version>.profile" for a valid payload version, else "<id>.profile".
std::string profileContentPath(const config::Paths& paths, const Profile& profile);
// EnsurePaths, then the payload written atomically with mode 0600.
Status writeProfileContent(std::string_view content, const config::Paths& paths,
                           const Profile& profile);
// Removes every payload file of the profile except `keep`.
Status removeSupersededProfileVersions(std::string_view profile_id, const std::string& keep,
                                       const config::Paths& paths);

// ---- recognition, validation and metadata ----

Result<std::string> detectProfileProtocol(std::string_view name, std::string_view content);
bool looksLikeVeltosocksConfig(std::string_view text);
// Every \u escape is four hex digits, and surrogates come in proper pairs.
bool ValidProfileJSONUnicode(std::string_view content);
// Errors wrap ErrInvalidInput. The legacy flag lets a profile stored at ss_version 35 stay there.
// `resolve` is the store's validator (Store::profileDataResolver); empty: the built-in one.
Status validateProfilePayload(const ResolveProfileDataFunc& resolve, std::string_view content,
                              std::string_view listen_address, int listen_port, bool allow_legacy,
                              const Profile& profile);
// A Profile with only Name, Region and Tags set, normalised.
Result<Profile> normalizeProfileMetadata(std::string_view name, std::string_view region,
                                         const std::vector<std::string>& tags);
// "profile-" and 16 random lower-case hex digits (the time in nanoseconds when the random
// source fails).
std::string newProfileID();
// The base name without its last extension.
std::string profileName(std::string_view path);

// ---- editing, metadata and deletion ----

Result<EditableProfile> ReadEditableProfile(Store& store, std::string_view profile_id,
                                            const ProfileAccessFunc& access);
// Replaces text and metadata when `expected_revision` is still current.
Result<Profile> SaveEditableProfile(const Context& ctx, Store& store, std::string_view profile_id,
                                    std::string_view expected_revision, std::string_view name,
                                    std::string_view region, const std::vector<std::string>& tags,
                                    std::string_view content, std::string_view listen_address,
                                    int listen_port, const ProfileAccessFunc& access);
Result<Profile> saveEditableProfile(const Context& ctx, Store& store, std::string_view profile_id,
                                    std::string_view expected_revision, std::string_view name,
                                    std::string_view region, const std::vector<std::string>& tags,
                                    std::string_view content, std::string_view listen_address,
                                    int listen_port, const ProfileAccessFunc& access,
                                    const DirectorySyncFunc& sync_dir);
// Renames and re-tags an imported profile; with an expected metadata version only while it is
// still current (a record without one matches only an expected empty text).
Result<ProfileUpdate> UpdateProfileMetadata(Store& store, std::string_view profile_id,
                                            std::string_view name, std::string_view region,
                                            const std::vector<std::string>& tags,
                                            const std::optional<std::string>& expected_version,
                                            const ProfileAccessFunc& access);
// By ID, else by name.
Result<ProfileUpdate> DeleteProfile(const Context& ctx, Store& store, std::string_view reference,
                                    const ProfileAccessFunc& access);
Result<ProfileUpdate> DeleteProfileByID(const Context& ctx, Store& store,
                                        std::string_view profile_id,
                                        const ProfileAccessFunc& access);
Result<ProfileUpdate> deleteProfile(const Context& ctx, Store& store, std::string_view reference,
                                    bool id_only, const ProfileAccessFunc& access);

// SHA-256 (lower-case hex) of the record's JSON, a zero byte and the payload.
std::string profileRevision(const Profile& profile, std::string_view content);

// ---- daemon start ----

// Removes payload files no profile references and leftover temporary state files, under both
// locks. Fails with ErrProfilePayloadsWithoutState (which must stop the start); other failures
// are the joined removal failures, for the caller to log.
Status ReconcileProfilePayloads(Store& store);
// Only for the service (ControlAddr is the service's control address): the configuration
// directory, the state file with its lock and temporary files, the credentials key, the profiles
// directory and its files, the log and update directories get the daemon's user as owner and
// owner-only modes (the log and update directories also readable by other users). A link, or an
// entry of the wrong kind, where one of them is expected is refused.
Status ProtectServiceProfileStorage(const config::Paths& paths);
Status applyServiceProfileACL(const std::string& path, uid_t service_uid, bool is_dir,
                              bool read_for_users);
// "updates" under ConfigDir.
std::string GUIUpdateDir(const config::Paths& paths);

}  // namespace velto::state
