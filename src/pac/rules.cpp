// The rule list of the scripts, from an AutoProxy rule list: one rule per line, "!" comments and
// "[" header lines skipped, every rule written as a JavaScript string literal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>

#include "asset/asset.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "embeddata/embeddata.h"
#include "pac/internal.h"

namespace velto::pac {

std::shared_ptr<const std::string> RulesCache::Find(const std::string& path,
                                                    const FileIdentity& id) const {
  std::lock_guard lk(mu_);
  if (!rules_ || path_ != path || id_ != id) return nullptr;
  return rules_;
}

void RulesCache::Keep(std::string path, const FileIdentity& id,
                      std::shared_ptr<const std::string> rules) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
  id_ = id;
  rules_ = std::move(rules);
}

}  // namespace velto::pac

namespace velto::pac::detail {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

RulesCache::FileIdentity IdentityOf(const struct stat& st) {
  return {.dev = static_cast<uint64_t>(st.st_dev),
          .ino = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<int64_t>(st.st_size),
          .mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec),
          .mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec),
          .ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec),
          .ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// The rules of the file at path: the cache's when the open file is the one they came from.
Result<std::string> RenderGFWRulesFile(const std::string& path, RulesCache* cache) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(errors::Errorf(
        "open gfwlist: %w",
        Error::FromCode(std::error_code(errno, std::generic_category()), "open " + path)));
  }
  struct stat st;
  const bool known = cache != nullptr && ::fstat(fd, &st) == 0;
  if (known) {
    if (std::shared_ptr<const std::string> kept = cache->Find(path, IdentityOf(st))) {
      ::close(fd);
      return std::string(*kept);
    }
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(errors::Errorf(
          "scan gfwlist: %w",
          Error::FromCode(std::error_code(err, std::generic_category()), "read " + path)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream in(std::move(text));
  Result<std::string> rules = RenderGFWRules(in);
  if (rules && known)
    cache->Keep(path, IdentityOf(st), std::make_shared<const std::string>(*rules));
  return rules;
}

// The body of a script string literal whose value is `text`: the characters of `backslashed`
// behind a backslash, control characters as \xHH and the two Unicode line separators as \uHHHH,
// so that the text can neither end the literal nor break its line.
std::string EscapeJSStringBody(std::string_view text, std::string_view backslashed) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (backslashed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      hex::AppendByte(out, c);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script engines.
    if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Each rule becomes a string whose value is the rule text as read. Quotes, backslashes, control
// characters and the two Unicode line separators are escaped: a list from the network must not
// be able to end the string and add code that every browser runs. "/" and "." are escaped as
// well, which JavaScript reads as the characters themselves.
std::string EscapeRule(std::string_view rule) { return EscapeJSStringBody(rule, "\\\"/."); }

// Every quote a template may put around the value, and "$" for a template literal's "${".
std::string EscapeJSString(std::string_view value) { return EscapeJSStringBody(value, "\\\"'`$"); }

Result<std::string> RenderGFWRules(std::istream& in) {
  LineReader lines(in);
  std::string line, out;
  while (lines.Next(line)) {
    std::string rule = unicode::TrimSpace(line);
    if (rule.empty() || rule[0] == '!' || rule[0] == '[') continue;
    out += '"';
    out += EscapeRule(rule);
    out += "\",\n";
  }
  if (lines.err()) return Fail(errors::Errorf("scan gfwlist: %w", lines.err()));
  return out;
}

Result<std::string> readGFWListRules(const config::Paths& paths, const BuildOptions& opts) {
  std::vector<std::function<void()>> notify;
  if (opts.OnAssetUpdated) {
    notify.push_back([cb = opts.OnAssetUpdated] {
      cb(AssetUpdate{std::string(kAssetGFWList), ""});
    });
  }
  PrefetchGfwlistIfStaleInBackground(opts.Refreshes, opts.Backend, std::move(notify), paths);

  std::string source;
  for (std::string candidate :
       {config::ProxyGFWListFile(paths), config::ACLAssetsDir() + "/gfwlist/gfwlist.seed.txt"}) {
    if (Exists(candidate)) {
      source = std::move(candidate);
      break;
    }
  }
  if (source.empty()) {
    std::optional<std::string_view> seed = embeddata::Read("gfwlist/gfwlist.seed.txt");
    if (!seed) return std::string();
    std::istringstream in{std::string(*seed)};
    return RenderGFWRules(in);
  }
  return RenderGFWRulesFile(source, opts.Rules);
}

}  // namespace velto::pac::detail
