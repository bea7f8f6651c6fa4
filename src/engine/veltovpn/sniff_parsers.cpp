// The two parsers of destination sniffing: the server name of a TLS ClientHello and the Host
// header of an HTTP request. Both read outside input and give up, with no name, on anything that
// does not fit.
#include <cctype>

#include "engine/veltovpn/internal.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"

namespace velto::veltovpn {

// Turns the first payload bytes of a TCP flow into a lower-case host name, or an empty string when
// there is none. The TLS parser runs first and the HTTP parser only if it yields nothing; both
// hand the raw name to normalizeSniffedDomain, which drops port, brackets and final dot and
// refuses IP literals. The functions keep no state. Lengths found in the input are compared with
// the bytes that remain before anything they cover is read, and that order must hold in any
// change.
static std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Go's net.SplitHostPort: "host:port" or "[host]:port".
static bool splitSniffHostPort(std::string_view s, std::string_view* host) {
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    // A port separator must follow the bracket: "[::1]:443" gives "::1", while a bare "[::1]"
    // fails here and is left to the caller.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    if (s.find(':', end + 2) != std::string_view::npos) return false;
    *host = s.substr(1, end - 1);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  // A colon left of the last one means a bare IPv6 literal: "2001:db8::1" must not split into
  // "2001:db8:" and "1".
  if (h.find(':') != std::string_view::npos || h.find('[') != std::string_view::npos ||
      h.find(']') != std::string_view::npos) {
    return false;
  }
  *host = h;
  return true;
}

std::string normalizeSniffedDomain(std::string_view text) {
  std::string_view s = trimSpace(text);
  std::string_view host;
  // "[2001:db8::1]:443" splits before its brackets go: stripped first, it would neither split
  // nor parse, and the literal would pass as a name.
  if (splitSniffHostPort(s, &host)) {
    s = host;
  } else {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    // "[2001:db8::1]" arrives here as "2001:db8::1", which does not split and has more than one
    // colon, so it stays whole for the ParseIP test below.
    if (splitSniffHostPort(s, &host)) {
      s = host;
    } else if (std::count(s.begin(), s.end(), ':') == 1) {
      s = s.substr(0, s.find(':'));
    }
  }
  s = trimSpace(s);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "Example.COM.:443" has become "example.com." by now and leaves as "example.com"; a lone "."
  // becomes empty and yields no name.
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty() || netaddr::ParseIP(out, true)) return "";
  return out;
}

std::string sniffHTTPHost(std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  size_t end = text.find("\r\n\r\n");
  // The blank line that ends the headers must be in the payload, so a request head longer than the
  // bytes read gives no name.
  if (end == std::string_view::npos) return "";
  std::string_view head = text.substr(0, end);
  size_t first = head.find("\r\n");
  std::string_view request_line = head.substr(0, first);
  if (request_line.find(" HTTP/") == std::string_view::npos) return "";
  if (first == std::string_view::npos) return "";
  std::string_view rest = head.substr(first + 2);
  for (;;) {
    size_t nl = rest.find("\r\n");
    // The cut at the blank line also removed the last header's line end; nl is then npos and
    // substr takes all that is left.
    std::string_view line = rest.substr(0, nl);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trimSpace(line.substr(0, colon));
      if (name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          })) {
        // The first Host line decides, even when it normalizes to nothing.
        return normalizeSniffedDomain(line.substr(colon + 1));
      }
    }
    if (nl == std::string_view::npos) return "";
    rest = rest.substr(nl + 2);
  }
}

// Big-endian: bytes 01 02 give 258. The caller must have checked that at + 1 is inside b.
static size_t be16(std::span<const uint8_t> b, size_t at) {
  return (static_cast<size_t>(b[at]) << 8) | b[at + 1];
}

// Takes the body of the server name extension: a two-byte list length, then entries of type,
// two-byte length and name. For "example.com" the entry is 3 + 11 = 14 bytes, so the list length
// is 14 and data holds at least 16.
std::string sniffTLSServerName(std::span<const uint8_t> data) {
  if (data.size() < 2) return "";
  size_t list = be16(data, 0);
  if (list + 2 > data.size()) return "";
  std::span<const uint8_t> entries = data.subspan(2, list);
  size_t pos = 0;
  while (entries.size() - pos >= 3) {
    uint8_t type = entries[pos];
    size_t len = be16(entries, pos + 1);
    pos += 3;
    if (len > entries.size() - pos) return "";
    if (type == 0) {
      std::string_view name(reinterpret_cast<const char*>(entries.data() + pos), len);
      return normalizeSniffedDomain(name);
    }
    pos += len;
  }
  return "";
}

std::string sniffTLSClientHelloSNI(std::span<const uint8_t> b) {
  if (b.size() <= 4 || b[0] != 22) return "";
  size_t record = be16(b, 3);
  // The record must lie wholly in the payload: a length of 512 needs 517 bytes, 5 of them the
  // record header. This also makes the reads up to b[8] valid.
  if (record == 0 || record <= 3 || record + 5 > b.size()) return "";
  if (b[5] != 1) return "";
  size_t hs = (static_cast<size_t>(b[6]) << 16) | (static_cast<size_t>(b[7]) << 8) | b[8];
  // The handshake header takes 4 bytes of the record, so a ClientHello that continues in a second
  // record is given up.
  if (hs == 0 || record < hs + 4) return "";
  std::span<const uint8_t> body = b.subspan(9, hs);
  // Version (2) and random (32) are skipped unread; the 35th byte is the session id length.
  if (body.size() < 35) return "";
  size_t pos = 34;
  // pos never passes body.size(), so the subtraction cannot wrap; each advance below comes after a
  // need() for the same count.
  auto need = [&](size_t n) { return body.size() - pos >= n; };
  if (!need(1)) return "";
  size_t sid = body[pos];
  pos += 1;
  if (!need(sid)) return "";
  pos += sid;
  if (!need(2)) return "";
  size_t suites = be16(body, pos);
  pos += 2;
  if (!need(suites)) return "";
  pos += suites;
  if (!need(1)) return "";
  size_t comp = body[pos];
  pos += 1;
  if (!need(comp)) return "";
  pos += comp;
  if (!need(2)) return "";
  size_t ext_len = be16(body, pos);
  pos += 2;
  // An overlong extensions length is cut to what remains: 50 announced with 10 left reads 10. A
  // single extension that overruns still ends the search.
  if (!need(ext_len)) ext_len = body.size() - pos;
  std::span<const uint8_t> ext = body.subspan(pos, ext_len);
  size_t at = 0;
  while (ext.size() - at >= 4) {
    size_t type = be16(ext, at);
    size_t len = be16(ext, at + 2);
    at += 4;
    if (len > ext.size() - at) return "";
    if (type == 0) return sniffTLSServerName(ext.subspan(at, len));
    at += len;
  }
  return "";
}

std::string sniffDomainFromTCPPayload(std::span<const uint8_t> payload) {
  std::string name = sniffTLSClientHelloSNI(payload);
  if (!name.empty()) return name;
  return sniffHTTPHost(payload);
}

}  // namespace velto::veltovpn
