#include "sockets/socketerr/socketerr.h"

#include <cerrno>
#include <initializer_list>
#include <string>

#include "base/context.h"

namespace velto::socketerr {

namespace {

class WindowsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return "windows error " + std::to_string(code); }
};

struct Class {
  std::initializer_list<int> posix;
  std::initializer_list<int> windows;
  std::initializer_list<const Error*> sentinels;
};

bool Matches(const Error& err, const Class& c) {
  struct Ctx {
    const Class* c;
  } ctx{&c};
  return errors::detail::Walk(err, &ctx, [](const Error& e, const void* p) {
    const Class& c = *static_cast<const Ctx*>(p)->c;
    for (const Error* s : c.sentinels) {
      if (e == *s) return true;
    }
    const std::any* payload = e.Payload();
    if (payload == nullptr) return false;
    const std::error_code* code = std::any_cast<std::error_code>(payload);
    if (code == nullptr) return false;
    const std::error_category& cat = code->category();
    const auto& list = (&cat == &WindowsCategory()) ? c.windows
                       : (cat == std::generic_category() || cat == std::system_category())
                           ? c.posix
                           : std::initializer_list<int>{};
    for (int v : list) {
      if (code->value() == v) return true;
    }
    return false;
  });
}

}  // namespace

const std::error_category& WindowsCategory() {
  static const WindowsErrorCategory cat;
  return cat;
}

std::error_code WindowsError(int code) { return {code, WindowsCategory()}; }

bool Canceled(const Error& err) { return Matches(err, {{}, {}, {&ErrCanceled}}); }
bool Timeout(const Error& err) {
  return Matches(err, {{ETIMEDOUT}, {10060}, {&ErrDeadlineExceeded, &ErrIODeadline}});
}
bool Refused(const Error& err) { return Matches(err, {{ECONNREFUSED}, {10061, 1225}, {}}); }
bool Reset(const Error& err) {
  return Matches(err, {{ECONNRESET, EPIPE}, {10054, 10053, 10052}, {}});
}
bool Unreachable(const Error& err) {
  return Matches(err, {{ENETUNREACH, EHOSTUNREACH, EADDRNOTAVAIL, ENOTCONN},
                       {10051, 10065, 10049, 10057, 1231, 1232},
                       {}});
}
bool NetworkDown(const Error& err) { return Matches(err, {{ENETDOWN, EHOSTDOWN}, {10050}, {}}); }
bool TooLarge(const Error& err) { return Matches(err, {{EMSGSIZE}, {10040}, {}}); }
bool Denied(const Error& err) { return Matches(err, {{EACCES, EPERM}, {5, 10013}, {}}); }

std::string Kind(const Error& err) {
  if (Timeout(err)) return "timeout";
  if (Refused(err)) return "refused";
  if (Unreachable(err)) return "unreachable";
  if (Reset(err)) return "reset";
  if (Denied(err)) return "denied";
  return "socket";
}

}  // namespace velto::socketerr
