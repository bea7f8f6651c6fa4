/*
 * Holds the reply headers and the error replies the handlers share. Header names match without
 * regard to case and keep the order they were added in. writeBusinessError and
 * requireMethodVersion both answer through writeError, which shortens long messages for the client
 * and keeps the full text aside.
 */
#include <strings.h>

#include "apiutil/frame.h"
#include "base/format.h"
#include "control/server/internal.h"

namespace velto::control::server {

namespace {
// The sizes are compared first, as otherwise "Accept" would match the start of "Accept-Language".
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Removes every field of that name, not just the first, so one value is left.
void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (SameName(it->first, name)) {
      it = fields_.erase(it);
    } else {
      ++it;
    }
  }
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and replies carry a few fields: room for them at once, not one growth each.
  if (fields_.capacity() == 0) fields_.reserve(4);
  fields_.emplace_back(std::string(name), std::string(value));
}

// Gives the first match. A missing field and one with an empty value both come back empty; Has
// tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return true;
  }
  return false;
}

void setVersionHeaders(ResponseWriter& w, std::string_view version) {
  w.header().Set(api::kControlVersionHeader, api::kControlVersion);
  w.header().Set(api::kDaemonVersionHeader, version);
  w.header().Set(api::kContentTypeHeader, api::kContentTypeJSON);
}

void writeError(ResponseWriter& w, int status, std::string_view version, const Error& err) {
  api::apiError body;
  body.Error = err ? err.Message() : std::string(api::StatusReason(status));
  if (err) {
    // Taken before the message is cut, so the detail keeps what the client does not see.
    std::string whole = apiutil::ErrorLogText(err);
    if (body.Error.size() > kMaxErrorReplyText) {
      // Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
      // split: a cut before the third byte of a character moves back two. The dots then come on
      // top of the limit.
      size_t cut = kMaxErrorReplyText;
      while (cut > 0 && (static_cast<unsigned char>(body.Error[cut]) & 0xC0) == 0x80) --cut;
      body.Error.resize(cut);
      body.Error += "...";
    }
    if (whole != body.Error) w.errorDetail() = std::move(whole);
  }
  writeJSON(w, status, version, body);
}

void writeRouterNotFound(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// An empty Error means go on; otherwise the reply is already written and the caller must only
// return. The method is checked first, so a request wrong in both gets 405, not 409.
Error Server::Impl::requireMethodVersion(ResponseWriter& w, Request& r, std::string_view method) {
  if (r.method != method) {
    Error err = Error::New("method not allowed");
    writeError(w, 405, version, err);
    return err;
  }
  if (Status st = api::requireVersion(r.header.Get(api::kControlVersionHeader)); !st) {
    writeError(w, 409, version, st.error());
    return st.error();
  }
  return {};
}

void Server::Impl::writeBusinessError(ResponseWriter& w, const Error& err) {
  writeError(w, api::businessStatus(err), version, err);
}

}  // namespace velto::control::server
