// Profile routes. The editor's routes carry whole configuration texts and decide who may read
// them, so they read the body through a size limit and decode it strictly; the owner test of
// the caller goes with every change of a profile's content, metadata or existence.
#include <algorithm>
#include <iterator>

#include "base/unicode.h"
#include "control/api/records.h"
#include "control/server/handlers.h"
#include "control/runtime/caller_read.h"
#include "platform/file/atomic_file.h"
#include "state/profile_store.h"

namespace velto::control::server {

namespace {

// Limits on the whole request body, not on a single field. This one is for the two routes that
// carry a configuration text: 6 * 1048576 + 32768 = 6324224, so a text of 6 MiB still leaves as
// much room for the other fields as a metadata request has.
constexpr size_t kContentLimit = 6324224;  // 6 MiB and 32 KiB
constexpr size_t kMetadataLimit = 32768;
// For requests that only name a profile: delete, read and connect by ID.
constexpr size_t kSmallLimit = 4096;

// The strict decoder's replies: one fixed 400 for any fault but the size, so the reply does not
// tell which test failed.
template <typename T>
bool decodeProfileRequest(Server::Impl& s, ResponseWriter& w, Request& r, size_t limit, T& req) {
  // The decoder returns 0 for success, 413 for size and something else for any other fault. It
  // needs bodyTooLarge besides the body, because the server leaves an over-limit body empty, and
  // an empty body alone could not be told from a client that sent nothing.
  switch (strictProfileDecode(r.body, r.bodyTooLarge, limit, req)) {
    case 0:
      return true;
    case 413:
      writeError(w, 413, s.version, Error::New("profile request is too large"));
      return false;
    default:
      writeError(w, 400, s.version, Error::New("invalid profile request"));
      return false;
  }
}

// A refused owner test is 403 here, where every other route says 401 for the same sentinel.
template <typename T>
void writeProfileEditError(Server::Impl& s, ResponseWriter& w, const Result<T>& res) {
  // The sentinel is looked for with errors::Is, so a wrapped one counts too. It has to be tested
  // before the last branch, where writeBusinessError would answer it with 401.
  if (res) {
    writeJSON(w, 200, s.version, *res);
  } else if (errors::Is(res.error(), ErrAuthentication)) {
    writeError(w, 403, s.version, res.error());
  } else {
    s.writeBusinessError(w, res.error());
  }
}

// Returns the test as a function instead of running it: a handler holds only a selector, and the
// profile's owner is known only once the profile has been found. The caller and the kind of socket
// are fixed now, from this request.
state::ProfileAccessFunc OwnerTest(const Request& r) {
  return mayEditProfileContent(controlCallerFromRequest(r), onServiceSocket(r));
}

// Both delete routes share one request type; by_id chooses which of its fields is read, and the
// other is ignored.
void handleProfileDelete(Server::Impl& s, ResponseWriter& w, Request& r, bool by_id) {
  if (!readShape(s, w, r, "POST", true)) return;
  api::profileRequest req;
  if (!decodeProfileRequest(s, w, r, kSmallLimit, req)) return;
  const std::string& selector = by_id ? req.ProfileID : req.Profile;
  // Trimming serves the test alone: a selector of blanks is refused, but any other goes to Delete
  // exactly as sent.
  if (unicode::TrimSpace(selector).empty()) {
    s.writeBusinessError(w, errors::Errorf("%w: profile is required", ErrInvalidInput));
    return;
  }
  writeProfileEditError(s, w, s.service->profiles().Delete(r.ctx, selector, by_id, OwnerTest(r)));
}

// The file as its caller may read it: the caller's rights on the service's socket.
Result<std::string> ReadProfileFile(const Request& r, const std::string& path) {
  // The rights are settled before the file is touched. If they cannot be determined the read
  // fails, instead of going on with the daemon's own rights.
  Result<std::optional<callerRights>> rights = callerRightsFor(controlCallerFromRequest(r));
  if (!rights) return Fail(rights.error());
  // The request carries only a path, so the body limits say nothing about the file's size; the
  // store's content limit is given to the reader instead.
  Result<std::string> data = readFileWithRights(*rights, path, state::kMaxProfileContent);
  if (!data) {
    // A directory or a device is the client's mistake, so it is reported as invalid input. Other
    // failures keep their cause through %w, so errors::Is can still match it further up.
    if (errors::Is(data.error(), platform::ErrNotRegularFile)) {
      return Fail(errors::Errorf("%w: profile path must name a regular file", ErrInvalidInput));
    }
    return Fail(errors::Errorf("read profile %q: %w", path, data.error()));
  }
  return data;
}

}  // namespace

// The paths whose handlers call decodeProfileRequest and so write their own 413 for a body that
// was not read. The list and those handlers must be kept in step: a strict route left out gets the
// router's 413 text in place of its own. The match is on the whole path.
bool answersOverSizeBody(std::string_view path) {
  static constexpr std::string_view kStrict[] = {
      "/v1/profiles/import-content", "/v1/profiles/update-metadata", "/v1/profiles/read-content",
      "/v1/profiles/update-content", "/v1/profiles/delete",          "/v1/profiles/delete-by-id",
      "/v1/profiles/connect-by-id"};
  return std::find(std::begin(kStrict), std::end(kStrict), path) != std::end(kStrict);
}

void handleProfiles(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "GET", false)) return;
  writeJSON(w, 200, s.version, s.service->profiles().List());
}

void handleProfilesImport(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::profileRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  const std::string path = unicode::TrimSpace(req.Path);
  // Stays empty when no path was given; Import is then called with both empty and decides what
  // that means.
  std::string content;
  if (!path.empty()) {
    Result<std::string> data = ReadProfileFile(r, path);
    if (!data) {
      s.writeBusinessError(w, data.error());
      return;
    }
    content = std::move(*data);
  }
  // On the service's socket the SID is the peer's uid in decimal, for example "501". It comes from
  // the connection and not from the body, so a client cannot name another user.
  const controlCaller caller = controlCallerFromRequest(r);
  reply(s, w, s.service->profiles().Import(caller.SID, path, content));
}

// The text arrives in the body, so no file is read and no file rights are needed. There is no
// owner test either, as no existing profile is named; the caller's SID is passed on instead.
void handleProfilesImportContent(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  api::profileContentRequest req;
  if (!decodeProfileRequest(s, w, r, kContentLimit, req)) return;
  const controlCaller caller = controlCallerFromRequest(r);
  reply(
      s, w,
      s.service->profiles().ImportContent(caller.SID, req.Name, req.Region, req.Tags, req.Content));
}

void handleProfilesUpdateMetadata(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  api::profileUpdateMetadataRequest req;
  if (!decodeProfileRequest(s, w, r, kMetadataLimit, req)) return;
  writeProfileEditError(
      s, w,
      s.service->profiles().UpdateMetadata(req.Name, req.Region, req.Tags, req.Profile,
                                           req.MetadataVersion, OwnerTest(r)));
}

void handleProfilesReadContent(Server::Impl& s, ResponseWriter& w, Request& r) {
  // Before any test, so every reply of this route carries it, error replies included.
  w.header().Set("Cache-Control", "no-store");
  if (!readShape(s, w, r, "POST", true)) return;
  api::profileRequest req;
  if (!decodeProfileRequest(s, w, r, kSmallLimit, req)) return;
  // Reading goes through the same owner test as changing, so a caller who may not edit a profile
  // gets 403 here and not its text. This calls the state function on the store directly, not the
  // profile service, so opts.store must be set.
  writeProfileEditError(s, w, state::ReadEditableProfile(*s.opts.store, req.Profile, OwnerTest(r)));
}

void handleProfilesUpdateContent(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!readShape(s, w, r, "POST", true)) return;
  api::profileUpdateContentRequest req;
  if (!decodeProfileRequest(s, w, r, kContentLimit, req)) return;
  // Designated initialisers must follow the order in which the struct declares its fields. Only
  // the content is moved, since it can be megabytes long; req.Content must not be used afterwards.
  Service::ProfileContentUpdate up{.Name = req.Name,
                                   .Region = req.Region,
                                   .Tags = req.Tags,
                                   .Profile = req.Profile,
                                   .MetadataVersion = req.MetadataVersion,
                                   .Content = std::move(req.Content),
                                   .Revision = req.Revision};
  writeProfileEditError(s, w, s.service->profiles().UpdateContent(r.ctx, OwnerTest(r), up));
}

void handleProfilesShow(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::profileRequest req;
  if (!commandShape(s, w, r, false, req)) return;
  reply(s, w, s.service->profiles().Show(req.Profile));
}

void handleProfilesDelete(Server::Impl& s, ResponseWriter& w, Request& r) {
  handleProfileDelete(s, w, r, false);
}

void handleProfilesDeleteByID(Server::Impl& s, ResponseWriter& w, Request& r) {
  handleProfileDelete(s, w, r, true);
}

boost::asio::awaitable<void> handleProfilesConnectByID(Server::Impl& s, ResponseWriter& w,
                                                       Request& r) {
  if (!readShape(s, w, r, "POST", true)) co_return;
  api::profileRequest req;
  if (!decodeProfileRequest(s, w, r, kSmallLimit, req)) co_return;
  // A blank ID is refused before connectProfile is awaited, so no connection work starts for it.
  if (unicode::TrimSpace(req.ProfileID).empty()) {
    s.writeBusinessError(w, errors::Errorf("%w: profile ID is required", ErrInvalidInput));
    co_return;
  }
  Result<state::DaemonStatus> st = co_await s.ops->connectProfile(r.ctx, req.ProfileID, true);
  reply(s, w, st);
}

void handleProfilesSelect(Server::Impl& s, ResponseWriter& w, Request& r) {
  api::profileRequest req;
  if (!commandShape(s, w, r, true, req)) return;
  reply(s, w, s.service->profiles().SelectProfile(req.Profile));
}

}  // namespace velto::control::server
