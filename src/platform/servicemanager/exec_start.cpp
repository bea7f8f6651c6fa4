#include <cstdint>
#include <string>

#include "base/format.h"
#include "platform/servicemanager/servicemanager.h"

namespace velto::platform {

namespace {

bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == ',' ||
         c == '=';
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one character (or escape) at line[i], appending its value; i moves past it.
Status ReadChar(std::string_view line, size_t& i, std::string& out) {
  char c = line[i];
  if (c == '%' || c == '$') {
    // Specifiers and variables depend on systemd's state; only the doubled literal is ours.
    if (i + 1 < line.size() && line[i + 1] == c) {
      out += c;
      i += 2;
      return {};
    }
    return Fail(errors::Errorf("ExecStart: unsupported expansion at byte %d", i));
  }
  if (c != '\\') {
    out += c;
    ++i;
    return {};
  }
  if (i + 1 >= line.size()) return Fail(errors::New("ExecStart: trailing backslash"));
  char e = line[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      out += '\a';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'v':
      out += '\v';
      return {};
    case 's':
      out += ' ';
      return {};
    case '\\':
    case '"':
    case '\'':
    case ' ':
      out += e;
      return {};
    case 'x': {
      if (i + 2 > line.size() || Hex(line[i]) < 0 || Hex(line[i + 1]) < 0) break;
      int v = Hex(line[i]) * 16 + Hex(line[i + 1]);
      if (v == 0) break;  // a NUL cannot stand in an argument
      out += static_cast<char>(v);
      i += 2;
      return {};
    }
    case 'u': {
      if (i + 4 > line.size()) break;
      uint32_t cp = 0;
      for (int k = 0; k < 4; ++k) {
        int h = Hex(line[i + k]);
        if (h < 0) return Fail(errors::New("ExecStart: bad \\u escape"));
        cp = cp * 16 + static_cast<uint32_t>(h);
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) break;
      AppendUTF8(out, cp);
      i += 4;
      return {};
    }
    default:
      if (e >= '0' && e <= '7') {
        if (i + 2 > line.size()) break;
        int v = e - '0';
        for (int k = 0; k < 2; ++k) {
          char d = line[i + k];
          if (d < '0' || d > '7') return Fail(errors::New("ExecStart: bad octal escape"));
          v = v * 8 + (d - '0');
        }
        if (v == 0 || v > 255) break;
        out += static_cast<char>(v);
        i += 2;
        return {};
      }
      break;
  }
  return Fail(errors::Errorf("ExecStart: unsupported escape \\%c", e));
}

}  // namespace

std::string QuoteExecStartWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && PlainChar(c);
  if (plain) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += Sprintf("\\x%02x", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string JoinExecStart(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    std::string q = QuoteExecStartWord(words[i]);
    // A plain first word starting with "-", "@", ":" or "+" would read as a command prefix;
    // quoted, it is the program's name.
    if (i == 0 && !q.empty() && q[0] != '"' &&
        std::string_view("@-:+!|").find(q[0]) != std::string_view::npos) {
      q = "\"" + q + "\"";
    }
    out += q;
  }
  return out;
}

Result<std::vector<std::string>> SplitExecStart(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && Space(line[i])) ++i;
  if (i < n) {
    switch (line[i]) {
      case '@':
      case '-':
      case ':':
      case '+':
      case '!':
      case '|':
        return Fail(errors::Errorf("ExecStart: unsupported command prefix %q", line.substr(i, 1)));
      default:
        break;
    }
  }
  while (i < n) {
    while (i < n && Space(line[i])) ++i;
    if (i >= n) break;
    std::string word;
    while (i < n && !Space(line[i])) {
      char c = line[i];
      if (c == '"' || c == '\'') {
        ++i;
        for (;;) {
          if (i >= n) return Fail(errors::New("ExecStart: unterminated quote"));
          if (line[i] == c) {
            ++i;
            break;
          }
          if (auto st = ReadChar(line, i, word); !st) return Fail(st.error());
        }
        continue;
      }
      if (c == ';') return Fail(errors::New("ExecStart: command separators are not supported"));
      if (auto st = ReadChar(line, i, word); !st) return Fail(st.error());
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace velto::platform
