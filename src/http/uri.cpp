/*
 * Wraps Boost.URL's two parsers in one shared check, which turns a success into an error when the
 * path after an authority lacks its leading slash.
 */
#include "http/uri.h"

#include <boost/url/parse.hpp>

namespace velto::http {

namespace {

// One error of our own, so that the text says what is wrong with the URL.
class uriCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velto.uri"; }
  std::string message(int) const override { return "invalid character after the host"; }
};

boost::system::error_code misreadHost() {
  // Static because an error_code refers to its category without owning it. The value below is
  // nonzero, as zero would read as success.
  static const uriCategory category;
  return {1, category};
}

boost::system::result<boost::urls::url_view> checkAuthority(
    boost::system::result<boost::urls::url_view> r) {
  // Without an authority a path such as "a/b" is legitimate; parser errors pass through unchanged.
  if (r && r->has_authority()) {
    const std::string_view path = r->encoded_path();
    if (!path.empty() && path.front() != '/') return misreadHost();
  }
  return r;
}

}  // namespace

boost::system::result<boost::urls::url_view> ParseURI(std::string_view text) {
  return checkAuthority(boost::urls::parse_uri(text));
}

boost::system::result<boost::urls::url_view> ParseURIReference(std::string_view text) {
  return checkAuthority(boost::urls::parse_uri_reference(text));
}

}  // namespace velto::http
