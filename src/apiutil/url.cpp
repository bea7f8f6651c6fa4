/*
 * Parses the text once and copies the parts into strings of their own, because the parsed view
 * does not own its characters.
 */
#include "apiutil/url.h"

#include <boost/url/url_view.hpp>

#include "base/unicode.h"
#include "http/uri.h"

namespace velto::apiutil {

std::optional<ParsedURL> ParseURL(std::string_view text) {
  auto r = http::ParseURI(text);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  ParsedURL p;
  p.scheme = unicode::ToLower(u.scheme());
  // For an IPv6 literal u.host() keeps the brackets, so the address is formatted instead.
  if (u.host_type() == boost::urls::host_type::ipv6) {
    p.host = u.host_ipv6_address().to_string();
  } else {
    p.host = u.host();
  }
  p.port = u.port();
  p.path = u.path();
  p.has_userinfo = u.has_userinfo();
  p.has_query = u.has_query();
  p.has_fragment = u.has_fragment();
  return p;
}

}  // namespace velto::apiutil
