#include "control/runtime/caller.h"

#include <any>
#include <charconv>

#include "base/unicode.h"

namespace velto::control {

namespace {
const ContextKey kCallerKey{"control caller"};
}  // namespace

Context contextWithControlCaller(const Context& ctx, controlCaller caller) {
  return Context::WithValue(ctx, kCallerKey, std::move(caller));
}

std::optional<controlCaller> controlCallerFromContext(const Context& ctx) {
  if (const std::any* v = ctx.Value(kCallerKey)) {
    if (const controlCaller* c = std::any_cast<controlCaller>(v)) return *c;
  }
  return std::nullopt;
}

std::optional<uint32_t> controlCallerUID(const controlCaller& caller) {
  if (caller.Err) return std::nullopt;
  uint32_t uid = 0;
  const std::string& text = caller.UID;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

std::string callerLogText(const controlCaller& caller) {
  return (caller.UID.empty() ? "uid=-" : "uid=" + caller.UID) +
         (caller.Username.empty() ? " user=-" : " user=" + caller.Username);
}

std::function<bool(std::string_view owner)> mayEditProfileContent(const controlCaller& caller,
                                                                  bool service_daemon) {
  const bool on_service = caller.IsServicePipe || service_daemon;
  return [caller, on_service](std::string_view owner) {
    if (caller.Err) return false;
    if (caller.IsSystem || caller.IsAdmin) return true;
    if (!owner.empty() && owner == caller.SID) return true;
    return owner.empty() && !on_service;
  };
}

}  // namespace velto::control
