#include "app/flags.h"

#include <cmath>
#include <limits>

#include "base/format.h"

namespace velto::app {

namespace {

inline const Error errFlagParse = Error::Sentinel("parse error");
inline const Error errFlagRange = Error::Sentinel("value out of range");

// Go's strconv.ParseBool.
bool parseBoolWord(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Go's strconv.ParseInt(s, 0, 64): sign, base prefix (0x, 0o, 0b, or a leading 0 for octal)
// and underscores only after a prefix.
Error parseIntWord(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return errFlagParse;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o')
      base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b')
      base = 2, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1), prefixed = true;
  }
  uint64_t v = 0;
  bool digits = false, range = false;
  char last = '_';
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || (last == '_' && digits)) return errFlagParse;
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return errFlagParse;
    if (d >= base) return errFlagParse;
    digits = true;
    last = c;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base)
      range = true;
    else
      v = v * base + d;
  }
  if (last == '_' || (!digits && !(prefixed && base == 8 && s.empty()))) return errFlagParse;
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > limit) return errFlagRange;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

}  // namespace

bool ParseDuration(std::string_view s, velto::Duration* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return *out = velto::Duration(0), true;
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      whole = whole * 10 + (s[i++] - '0'), any = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i++] - '0') * scale;
        any = true;
      }
    }
    if (!any) return false;
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns;
    if (unit == "ns")
      ns = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      ns = 1e3;
    else if (unit == "ms")
      ns = 1e6;
    else if (unit == "s")
      ns = 1e9;
    else if (unit == "m")
      ns = 60e9;
    else if (unit == "h")
      ns = 3600e9;
    else
      return false;  // missing or unknown unit
    total += (whole + frac) * ns;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return false;
    s.remove_prefix(u);
  }
  auto n = static_cast<int64_t>(std::llround(total));
  *out = velto::Duration(neg ? -n : n);
  return true;
}

void FlagSet::Bool(std::string name, bool* target) {
  flags_[std::move(name)] = {Kind::kBool, target};
}
void FlagSet::String(std::string name, std::string* target) {
  flags_[std::move(name)] = {Kind::kString, target};
}
void FlagSet::Int(std::string name, int64_t* target) {
  flags_[std::move(name)] = {Kind::kInt, target};
}
void FlagSet::Duration(std::string name, velto::Duration* target) {
  flags_[std::move(name)] = {Kind::kDuration, target};
}

Status FlagSet::set(const std::string& name, const Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::kBool: {
      bool b = false;
      if (!parseBoolWord(value, &b)) {
        return Fail(
            errors::Errorf("invalid boolean value %q for -%s: %v", value, name, errFlagParse));
      }
      *static_cast<bool*>(flag.target) = b;
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return {};
    case Kind::kInt: {
      int64_t v = 0;
      if (Error e = parseIntWord(value, &v)) {
        return Fail(errors::Errorf("invalid value %q for flag -%s: %v", value, name, e));
      }
      *static_cast<int64_t*>(flag.target) = v;
      return {};
    }
    case Kind::kDuration: {
      velto::Duration d;
      if (!ParseDuration(value, &d)) {
        return Fail(errors::Errorf("invalid value %q for flag -%s: %v", value, name, errFlagParse));
      }
      *static_cast<velto::Duration*>(flag.target) = d;
      return {};
    }
  }
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& words) {
  args_.clear();
  visited_.clear();
  size_t i = 0;
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() < 2 || w[0] != '-') break;
    size_t dashes = 1;
    if (w[1] == '-') {
      dashes = 2;
      if (w.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view body = w.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(errors::Errorf("bad flag syntax: %s", w));
    }
    std::string_view name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Fail(ErrHelp);
      return Fail(errors::Errorf("flag provided but not defined: -%s", name));
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      if (auto st = set(it->first, flag, has_value ? value : "true"); !st) return st;
      visited_.insert(it->first);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= words.size()) {
        return Fail(errors::Errorf("flag needs an argument: -%s", name));
      }
      value = words[++i];
    }
    if (auto st = set(it->first, flag, value); !st) return st;
    visited_.insert(it->first);
  }
  args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

Status FlagSet::ParseInterspersed(const std::vector<std::string>& words) {
  std::vector<std::string> options, positional;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    options.push_back(w);
    // A value-taking option written without "=" takes the next word with it.
    std::string_view body = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
    if (body.find('=') != std::string_view::npos) continue;
    auto it = flags_.find(body);
    if (it != flags_.end() && it->second.kind != Kind::kBool && i + 1 < words.size()) {
      options.push_back(words[++i]);
    }
  }
  positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (Status st = Parse(options); !st) return st;
  args_ = std::move(positional);
  return {};
}

std::string FlagSet::MisplacedOption() const {
  for (const std::string& w : args_) {
    if (w.size() < 2 || w[0] != '-' || w == "--") continue;
    std::string_view body = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
    body = body.substr(0, body.find('='));
    if (flags_.contains(body) || body == "h" || body == "help") return w;
  }
  return {};
}

bool hasHelpWord(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "-h" || w == "--help") return true;
  }
  return false;
}

mixedWords splitMixedWords(const std::vector<std::string>& words) {
  mixedWords out;
  for (const std::string& w : words) {
    (!w.empty() && w[0] == '-' ? out.options : out.positional).push_back(w);
  }
  return out;
}

}  // namespace velto::app
