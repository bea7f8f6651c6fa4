/*
 * Holds the parts of the filter engine that do not depend on one implementation: locating errors,
 * framing a transaction, and address prefixes. RunTransaction takes a session through Begin, the
 * caller's work and Commit, and sends each failure through WrapErr, which adds a source position
 * at most once. Prefix::Parse clears the host bits, and Contains relies on that canonical form.
 */
#include "engine/firewall/firewall.h"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>

#include "base/format.h"
#include "platform/machine/winerror.h"

namespace velto::firewall {

Error EngineFailure(std::string message) { return Error::Typed(EngineError{std::move(message)}); }

// The default argument is evaluated at the call, so the position is the caller's. An empty error
// comes back empty.
Error WrapErr(Error err, std::source_location where) {
  if (!err || errors::As<LocatedError>(err) != nullptr) return err;
  if (errors::As<EngineError>(err) == nullptr &&
      errors::As<platform::WindowsError>(err) == nullptr) {
    return err;
  }
  std::string file = std::filesystem::path(where.file_name()).filename().string();
  Error located = file.empty()
                      ? errors::Errorf("Firewall error at unknown location: %w", err)
                      : errors::Errorf("Firewall error at %s:%d: %w", file, int(where.line()), err);
  // The LocatedError payload is what the first test above looks for, so an outer WrapErr keeps the
  // innermost position.
  return Error::Typed(LocatedError{located.Message()}, {err});
}

Status RunTransaction(Session& s, const std::function<Status()>& work) {
  if (Status st = s.Begin(); !st) return Fail(WrapErr(st.error()));
  if (Status st = work(); !st) {
    // Reached only after a successful Begin; a failed Begin returns without an Abort.
    s.Abort();
    return Fail(WrapErr(st.error()));
  }
  if (Status st = s.Commit(); !st) {
    s.Abort();
    return Fail(WrapErr(st.error()));
  }
  return {};
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  std::string addr(text);
  int bits = -1;
  if (size_t slash = addr.find('/'); slash != std::string::npos) {
    std::string_view len = std::string_view(addr).substr(slash + 1);
    int v = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), v);
    if (ec != std::errc{} || end != len.data() + len.size()) return std::nullopt;
    bits = v;
    addr.resize(slash);
  }
  Prefix p;
  if (::inet_pton(AF_INET, addr.c_str(), p.bytes.data()) == 1) {
    p.family = Family::IPv4;
    if (bits < 0) bits = 32;
    if (bits > 32) return std::nullopt;
  } else if (::inet_pton(AF_INET6, addr.c_str(), p.bytes.data()) == 1) {
    if (bits < 0) bits = 128;
    if (bits > 128) return std::nullopt;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (bits >= 96 && std::equal(kMapped, kMapped + 12, p.bytes.begin())) {
      std::copy(p.bytes.begin() + 12, p.bytes.end(), p.bytes.begin());
      std::fill(p.bytes.begin() + 4, p.bytes.end(), 0);
      bits -= 96;
      p.family = Family::IPv4;
    } else {
      p.family = Family::IPv6;
    }
  } else {
    return std::nullopt;
  }
  p.bits = bits;
  // Canonical: host bits cleared.
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    // For /20, byte 2 keeps 4 bits: 0xff00 >> 4 is 0xff0, whose low byte is 0xf0.
    p.bytes[i] &= uint8_t(0xff00 >> keep);
  }
  return p;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == Family::IPv4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof(buf));
  return Sprintf("%s/%d", std::string(buf), bits);
}

bool Prefix::Contains(const Prefix& host) const {
  if (host.family != family) return false;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    uint8_t mask = uint8_t(0xff00 >> keep);
    // Only the host's byte is masked, as this prefix's own host bits are already zero.
    if ((host.bytes[i] & mask) != bytes[i]) return false;
  }
  return true;
}

}  // namespace velto::firewall
