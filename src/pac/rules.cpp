// The rule list of the scripts, from an AutoProxy rule list: one rule per line, "!" comments and
// "[" header lines skipped, every rule written as a JavaScript string literal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "asset/asset.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "embeddata/embeddata.h"
#include "pac/internal.h"

namespace velto::pac::detail {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The rules of the list file read last, kept while that file is unchanged: the PAC service
// builds a script for every request, and rendering the list is most of that work. The file is
// the same while its device, inode, size, modification and change times are; a download
// replaces it by a rename, which gives a new inode.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};

  explicit fileIdentity(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const fileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct renderedList {
  std::string path;
  fileIdentity id;
  std::shared_ptr<const std::string> rules;
};

std::mutex rendered_mu;
std::optional<renderedList> rendered;  // under rendered_mu

// The rules of the file at path: the kept ones when the open file is the one they came from.
Result<std::string> RenderGFWRulesFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(errors::Errorf(
        "open gfwlist: %w",
        Error::FromCode(std::error_code(errno, std::generic_category()), "open " + path)));
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (known) {
    std::shared_ptr<const std::string> kept;
    {
      std::lock_guard lk(rendered_mu);
      if (rendered && rendered->path == path && rendered->id == fileIdentity(st)) {
        kept = rendered->rules;
      }
    }
    if (kept) {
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
  if (rules && known) {
    std::lock_guard lk(rendered_mu);
    rendered = renderedList{path, fileIdentity(st), std::make_shared<const std::string>(*rules)};
  }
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
  if (Status s = config::EnsurePaths(paths); !s) return Fail(s.error());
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
  return RenderGFWRulesFile(source);
}

}  // namespace velto::pac::detail
