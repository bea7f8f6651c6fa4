// The rule list of the scripts, from an AutoProxy rule list: one rule per line, "!" comments and
// "[" header lines skipped, every rule written as a JavaScript string literal.
#include <sys/stat.h>

#include <fstream>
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

}  // namespace

// Each rule becomes a string whose value is the rule text as read. Quotes, backslashes, control
// characters and the two Unicode line separators are escaped: a list from the network must not
// be able to end the string and add code that every browser runs. "/" and "." are escaped as
// well, which JavaScript reads as the characters themselves.
std::string EscapeRule(std::string_view rule) {
  std::string out;
  out.reserve(rule.size() + rule.size() / 4);
  for (size_t i = 0; i < rule.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rule[i]);
    switch (c) {
      case '\\':
      case '"':
      case '/':
      case '.':
        out += '\\';
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      hex::AppendByte(out, c);
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script engines.
    if (c == 0xe2 && i + 2 < rule.size() && static_cast<unsigned char>(rule[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(rule[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(rule[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(rule[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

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
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    return Fail(errors::Errorf(
        "open gfwlist: %w",
        Error::FromCode(std::error_code(errno, std::generic_category()), "open " + source)));
  }
  return RenderGFWRules(in);
}

}  // namespace velto::pac::detail
