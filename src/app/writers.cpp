// The shared writers: aligned blocks, wrapped values, JSON, the console width and the escaping
// of control characters in text output.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/output.h"
#include "base/format.h"
#include "base/unicode.h"
#include "netaddr/text.h"

namespace velto::app {

Status FileWriter::Write(std::string_view text) {
  if (f_ == nullptr) return Fail(errors::New("write: no output"));
  if (text.empty()) return {};
  if (std::fwrite(text.data(), 1, text.size(), f_) != text.size() || std::fflush(f_) != 0) {
    return Fail(errors::Errorf("write: %s", std::strerror(errno)));
  }
  return {};
}

int FileWriter::ConsoleWidth() const {
  if (f_ == nullptr) return 0;
  int fd = fileno(f_);
  if (fd < 0) return 0;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

BlockWriter::BlockWriter(std::FILE* f) : f_(f), width_(FileWriter(f).ConsoleWidth()) {}

Status BlockWriter::Flush() {
  std::string text = std::move(buf_);
  buf_.clear();
  return FileWriter(f_).Write(text);
}

int terminalOutputWidth(const Writer& w, int fallback) {
  int width = w.ConsoleWidth();
  return width > 0 ? width : fallback;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string& out, std::string_view lead, unsigned byte) {
  out.append(lead);
  out.push_back(kHexDigits[(byte >> 4) & 0xf]);
  out.push_back(kHexDigits[byte & 0xf]);
}

}  // namespace

std::string escapeControlText(std::string_view text) {
  std::string out;
  appendEscapedText(out, text);
  return out;
}

void appendEscapedText(std::string& out, std::string_view text) {
  // Runs of bytes that print as they are (printable ASCII, tab, UTF-8 of anything but a C1
  // control) are copied in one append each; only the bytes that need an escape are looked at
  // one by one. Node lists of thousands of names go through here.
  const char* data = text.data();
  const size_t size = text.size();
  size_t run = 0;  // start of the pending run of verbatim bytes
  size_t i = 0;
  auto flush = [&] {
    if (i > run) out.append(data + run, i - run);
  };
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c == '\t') {
        ++i;
        continue;
      }
      flush();
      appendHexEscape(out, "\\x", c);
      run = ++i;
      continue;
    }
    // Two-byte sequences (Latin, Greek, Cyrillic...) are checked here; C2 80..C2 9F are the
    // C1 controls. Longer and invalid forms go through the decoder.
    if (c >= 0xc2 && c <= 0xdf && i + 1 < size) {
      const unsigned char n = static_cast<unsigned char>(data[i + 1]);
      if (n >= 0x80 && n <= 0xbf) {
        if (c == 0xc2 && n <= 0x9f) {
          flush();
          appendHexEscape(out, "\\u00", n);
          i += 2;
          run = i;
        } else {
          i += 2;
        }
        continue;
      }
    }
    unicode::DecodedRune r = unicode::DecodeRune(text.substr(i));
    if (r.rune == unicode::kRuneError && r.width == 1) {
      flush();
      appendHexEscape(out, "\\x", c);  // not UTF-8: a lone byte could be read as a C1 control
      run = ++i;
    } else if (r.rune >= 0x80 && r.rune <= 0x9f) {
      flush();
      appendHexEscape(out, "\\u00", static_cast<unsigned>(r.rune));
      i += static_cast<size_t>(r.width);
      run = i;
    } else {
      i += static_cast<size_t>(r.width);
    }
  }
  flush();
}

void writeLine(Writer& w, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  appendEscapedText(line, text);
  line.push_back('\n');
  (void)w.Write(line);  // text output ignores write errors
}

void kvWriter::add(std::string key, std::string value) {
  pairs_.push_back(kvPair{std::move(key), std::move(value)});
}

void kvWriter::flush(Writer& w) {
  size_t width = 0;
  for (const kvPair& p : pairs_) width = std::max(width, p.key.size());
  std::string out;
  for (const kvPair& p : pairs_) {
    appendEscapedText(out, p.key);
    if (p.key.size() < width) out.append(width - p.key.size(), ' ');
    out.append("  ");
    appendEscapedText(out, p.value);
    out.push_back('\n');
  }
  pairs_.clear();
  if (!out.empty()) (void)w.Write(out);
}

Status writeJSONText(Writer& w, std::string_view json_text) {
  std::string out(json_text);
  out.push_back('\n');
  return w.Write(out);
}

void writeStatusPairs(Writer& w, std::string_view indent, const std::vector<kvPair>& pairs) {
  size_t width = 0;
  for (const kvPair& p : pairs) width = std::max(width, p.key.size());
  for (const kvPair& p : pairs) {
    std::string prefix(indent);
    prefix.append(p.key);
    if (p.key.size() < width) prefix.append(width - p.key.size(), ' ');
    prefix.append("  ");
    writeWrappedText(w, prefix, p.value, "");
  }
}

void writeWrappedText(Writer& w, std::string_view prefix, std::string_view text,
                      std::string_view suffix) {
  writeWrappedTextWithColumn(w, prefix, text, suffix, terminalOutputWidth(w, 100));
}

void writeWrappedTextWithColumn(Writer& w, std::string_view prefix, std::string_view text,
                                std::string_view suffix, int width) {
  int room = width - static_cast<int>(prefix.size()) - static_cast<int>(suffix.size());
  if (room <= 16) room = 16;
  std::vector<std::string> lines = wrapTextFields(text, room);
  const std::string head = escapeControlText(prefix);
  const std::string indent(head.size(), ' ');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.append(i == 0 ? head : indent);
    out.append(lines[i]);
    if (i + 1 == lines.size()) out.append(escapeControlText(suffix));
    out.push_back('\n');
  }
  (void)w.Write(out);
}

std::vector<std::string> wrapTextFields(std::string_view text, int width) {
  // Fields at runs of Unicode white space, as Go's strings.Fields cuts them.
  std::vector<std::string> fields;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    unicode::DecodedRune r = unicode::DecodeRune(text.substr(i));
    if (unicode::IsSpace(r.rune)) {
      if (start != std::string_view::npos) {
        fields.push_back(escapeControlText(text.substr(start, i - start)));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(std::max(r.width, 1));
  }
  if (start != std::string_view::npos) fields.push_back(escapeControlText(text.substr(start)));

  std::vector<std::string> groups = wrapTextFieldGroups(fields);
  if (groups.empty()) return {std::string()};
  std::vector<std::string> lines;
  std::string current = std::move(groups[0]);
  for (size_t g = 1; g < groups.size(); ++g) {
    if (current.size() + 1 + groups[g].size() <= static_cast<size_t>(std::max(width, 0))) {
      current.push_back(' ');
      current.append(groups[g]);
    } else {
      lines.push_back(std::move(current));
      current = std::move(groups[g]);
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

std::vector<std::string> wrapTextFieldGroups(const std::vector<std::string>& fields) {
  std::vector<std::string> groups;
  groups.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && statusProxyStatePrefixNeedsValue(fields[i]) &&
        statusProxyStateValueLooksLikeAddress(fields[i + 1])) {
      groups.push_back(fields[i] + " " + fields[i + 1]);
      ++i;
    } else {
      groups.push_back(fields[i]);
    }
  }
  return groups;
}

bool statusProxyStatePrefixNeedsValue(std::string_view field) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
  return (name == "desired" || name == "actual") && (value == "pac" || value == "global");
}

bool statusProxyStateValueLooksLikeAddress(std::string_view field) {
  if (field.starts_with("http://") || field.starts_with("https://")) return true;
  auto hp = netaddr::SplitHostPort(field);
  return hp && !unicode::TrimSpace(hp->first).empty() && !unicode::TrimSpace(hp->second).empty();
}

}  // namespace velto::app
