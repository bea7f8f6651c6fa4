/*
 * Turns network operation records into JSON and back, and maps kernel errnos to the Windows codes
 * that callers test. The text functions hand whole records to the shared JSON layer, which uses
 * the codecs at the end for addresses, prefixes and GUIDs. Decoding stops at the first error and
 * passes it up, so one bad address in a snapshot yields no operations. A netlink error is reduced
 * to its errno, then translated, so that the revert check can recognise what is already gone.
 */
#include "engine/packetnet/operations.h"

#include <boost/json.hpp>
#include <cerrno>

#include "base/format.h"
#include "platform/machine/winerror.h"

namespace velto::packetnet {

std::string OptAddr::String() const { return ip ? netaddr::FormatIP(*ip) : std::string(); }

bool operator==(const OptAddr& a, const OptAddr& b) {
  if (a.ip.has_value() != b.ip.has_value()) return false;
  return !a.ip || netaddr::EqualIP(*a.ip, *b.ip);
}

// An absent prefix is not valid. Both ends of the range are allowed: /0 passes, and /33 passes for
// IPv6 but not for IPv4.
bool OptPrefix::Valid() const {
  return prefix && prefix->bits >= 0 && prefix->bits <= (prefix->addr.v6 ? 128 : 32);
}

std::string OptPrefix::String() const { return prefix ? prefix->String() : std::string(); }

bool operator==(const OptPrefix& a, const OptPrefix& b) {
  if (a.prefix.has_value() != b.prefix.has_value()) return false;
  return !a.prefix || *a.prefix == *b.prefix;
}

AddressFamily addrFamily(const netaddr::IPText& a) { return a.v6 ? 6 : 4; }
AddressFamily prefixFamily(const netaddr::Prefix& p) { return addrFamily(p.addr); }
std::string familyText(AddressFamily family) { return family == 6 ? "ipv6" : "ipv4"; }

std::string windowsOperationJSON(const windowsOperation& op) { return json::Marshal(op); }

Result<windowsOperation> decodeWindowsOperation(std::string_view text) {
  windowsOperation op;
  // Decoding starts from an empty operation because the encoder leaves zero fields out: a missing
  // key has to come back as zero.
  if (Status st = json::Unmarshal(text, op); !st) return Fail(st.error());
  return op;
}

std::string encodeWindowsNetworkSnapshot(const windowsNetworkSnapshot& snapshot) {
  // The list is always a list, also when empty (the codec writes an empty one as null).
  if (snapshot.Reverts.empty()) return R"({"reverts":[]})";
  return json::Marshal(snapshot);
}

Result<windowsNetworkSnapshot> decodeWindowsNetworkSnapshot(std::string_view data) {
  windowsNetworkSnapshot s;
  if (Status st = json::Unmarshal(data, s); !st) {
    return Fail(errors::Errorf("decode windows network snapshot: %w", st.error()));
  }
  return s;
}

Result<AddressFamily> windowsParseFamily(std::string_view family) {
  if (family == "ipv4") return 4;
  if (family == "ipv6") return 6;
  return Fail(errors::Errorf("unsupported windows address family %q", family));
}

// These are the two codes windowsErrorFromErrno gives for a vanished target: ENOENT on a delete
// becomes 1168, and ENODEV becomes 2.
bool isIgnorableWindowsRevertError(const Error& err) {
  return platform::IsWinErr(err, platform::kErrorElementNotFound) ||
         platform::IsWinErr(err, platform::kErrorFileNotFound);
}

Error windowsErrorFromErrno(int errnum, bool deleting, Error err) {
  switch (errnum) {
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL:
      // Only a delete may read these as "already gone". On an add, ESRCH leaves the switch and
      // stays an errno error, so a revert cannot pass over a real failure.
      if (deleting) return platform::WinErr(platform::kErrorElementNotFound);
      break;
    case ENODEV:
      return platform::WinErr(platform::kErrorFileNotFound);
    case EEXIST:
      return platform::WinErr(platform::kErrorObjectAlreadyExists);
    case EINVAL:
      return platform::WinErr(platform::kErrorInvalidParameter);
    default:
      break;
  }
  // The caller's error is preferred because it may carry more context than the bare number. The
  // translated cases above drop it and return the code alone.
  if (err) return err;
  return Error::FromCode(std::error_code(errnum, std::generic_category()));
}

Error windowsErrorFromNetlink(const Error& err, bool deleting) {
  std::error_code code = errors::CodeOf(err);
  // The value is an errno only in the generic category. The same number in another category could
  // mean something else, so such an error is not translated.
  if (!code || code.category() != std::generic_category()) return err;
  return windowsErrorFromErrno(code.value(), deleting, err);
}

}  // namespace velto::packetnet

namespace velto::json {

using packetnet::OptAddr;
using packetnet::OptPrefix;
using packetnet::windowsGUID;

void JsonCodec<OptAddr>::Encode(Encoder& e, const OptAddr& v) { e.String(v.String()); }

Status JsonCodec<OptAddr>::Decode(Decoder& d, OptAddr& out) {
  if (!d.IsString()) return Fail(d.TypeMismatch("netip.Addr"));
  std::string text;
  if (Status st = d.Into(text); !st) return st;
  if (text.empty()) {
    // The encoder writes an absent address as "", so "" has to clear whatever out held before.
    out = OptAddr();
    return {};
  }
  // Zones are accepted so that a link-local address such as fe80::1%eth0 survives a round trip.
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(text, /*allow_zone=*/true);
  if (!ip) return Fail(errors::Errorf("ParseAddr(%q): unable to parse IP", text));
  out = OptAddr(*ip);
  return {};
}

void JsonCodec<OptPrefix>::Encode(Encoder& e, const OptPrefix& v) { e.String(v.String()); }

Status JsonCodec<OptPrefix>::Decode(Decoder& d, OptPrefix& out) {
  if (!d.IsString()) return Fail(d.TypeMismatch("netip.Prefix"));
  std::string text;
  if (Status st = d.Into(text); !st) return st;
  if (text.empty()) {
    out = OptPrefix();
    return {};
  }
  Result<netaddr::Prefix> p = netaddr::ParsePrefix(text);
  if (!p) return Fail(p.error());
  out = OptPrefix(*p);
  return {};
}

// The platform's GUID record as its JSON form has it: {"Data1":..,"Data2":..,"Data3":..,
// "Data4":[8 numbers]}.
void JsonCodec<windowsGUID>::Encode(Encoder& e, const windowsGUID& v) {
  // All four keys are written even when zero; leaving out a whole zero GUID is decided by the
  // field's OmitZero setting.
  e.BeginObject();
  e.Key("Data1");
  e.Uint(v.Data1);
  e.Key("Data2");
  e.Uint(v.Data2);
  e.Key("Data3");
  e.Uint(v.Data3);
  e.Key("Data4");
  e.BeginArray();
  for (uint8_t b : v.Data4) e.Uint(b);
  e.EndArray();
  e.EndObject();
}

Status JsonCodec<windowsGUID>::Decode(Decoder& d, windowsGUID& out) {
  const boost::json::object* o = d.dom().if_object();
  if (o == nullptr) return Fail(d.TypeMismatch("windows.GUID"));
  // Reads one unsigned number with an upper bound. A missing or null key leaves v alone; a
  // negative, fractional or too large one is a type mismatch, so 65536 for Data2 fails instead of
  // wrapping to 0.
  auto number = [&](std::string_view key, uint64_t max, uint64_t& v) -> Status {
    const boost::json::value* x = o->if_contains(key);
    if (x == nullptr || x->is_null()) return {};
    if (x->is_uint64() && x->get_uint64() <= max) {
      v = x->get_uint64();
      return {};
    }
    // Boost.JSON stores a parsed integer that fits int64 as int64, so ordinary input takes this
    // branch.
    if (x->is_int64() && x->get_int64() >= 0 && uint64_t(x->get_int64()) <= max) {
      v = uint64_t(x->get_int64());
      return {};
    }
    return Fail(d.TypeMismatch("windows.GUID"));
  };
  // The copies start from the present values, which keeps those of missing keys, and nothing is
  // stored in out until all three numbers have passed.
  uint64_t d1 = out.Data1, d2 = out.Data2, d3 = out.Data3;
  if (Status st = number("Data1", 0xFFFFFFFFu, d1); !st) return st;
  if (Status st = number("Data2", 0xFFFFu, d2); !st) return st;
  if (Status st = number("Data3", 0xFFFFu, d3); !st) return st;
  out.Data1 = uint32_t(d1);
  out.Data2 = uint16_t(d2);
  out.Data3 = uint16_t(d3);
  if (const boost::json::value* x = o->if_contains("Data4"); x != nullptr && !x->is_null()) {
    const boost::json::array* a = x->if_array();
    if (a == nullptr || a->size() != out.Data4.size()) return Fail(d.TypeMismatch("[8]uint8"));
    for (size_t i = 0; i < a->size(); ++i) {
      const boost::json::value& b = (*a)[i];
      uint64_t v = 0;
      if (b.is_uint64())
        v = b.get_uint64();
      else if (b.is_int64() && b.get_int64() >= 0)
        v = uint64_t(b.get_int64());
      else
        return Fail(d.TypeMismatch("uint8"));
      if (v > 0xFF) return Fail(d.TypeMismatch("uint8"));
      // Bytes are stored as they are read, so a bad later element leaves out partly changed; use
      // it only when the status is good.
      out.Data4[i] = uint8_t(v);
    }
  }
  return {};
}

}  // namespace velto::json
