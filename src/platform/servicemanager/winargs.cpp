#include <string>

#include "platform/servicemanager/servicemanager.h"

namespace velto::platform {

std::string EscapeWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = false, special = false;
  for (char c : arg) {
    if (c == ' ' || c == '\t') space = true;
    if (c == '"' || c == '\\') special = true;
  }
  if (!space && !special) return std::string(arg);
  std::string out;
  if (space) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(slashes, '\\');  // double the run before the quote
      out += "\\\"";
    } else {
      out += c;
    }
    slashes = 0;
  }
  if (space) {
    out.append(slashes, '\\');  // a closing quote must not be escaped by the argument's tail
    out += '"';
  }
  return out;
}

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += EscapeWindowsArg(args[i]);
  }
  return out;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t run = 0;
        while (i < n && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
          // an even run leaves the quote to toggle below
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace velto::platform
