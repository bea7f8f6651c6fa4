#pragma once
// The one way this program reads a URL's parts: Boost.URL's parsers, with the authority checked to
// end where a URL's authority ends.
//
// Boost.URL 1.81 takes the longest dotted quad it finds as an IPv4 host and leaves what follows to
// the path: "http://127.0.0.1.evil.example/x" reads as host 127.0.0.1 and path ".evil.example/x",
// "http://10.0.0.1.5:443/" as host 10.0.0.1, no port and path ".5:443/". A request built from such
// a text would go to an address the text does not name. After an authority the path is empty or
// begins with "/" (RFC 3986 path-abempty), so a path that begins otherwise is such a misreading.
#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

namespace velto::http {

// An absolute URI ("scheme:..."), as boost::urls::parse_uri, refused when misread as above.
boost::system::result<boost::urls::url_view> ParseURI(std::string_view text);
// A URI or relative reference, as boost::urls::parse_uri_reference, with the same check.
boost::system::result<boost::urls::url_view> ParseURIReference(std::string_view text);

}  // namespace velto::http
