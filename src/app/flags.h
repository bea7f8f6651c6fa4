// The one option parser of every command. It follows the rules the command texts assume:
// one or two dashes; "-name=value" or "-name value"; booleans only as "-name" or "-name=bool";
// parsing stops at the first word that is not an option (a lone "-" is such a word) or after
// "--"; durations as decimal numbers with units ("1m30s"); a repeated option overrides the
// earlier one. It prints nothing: failures come back as errors whose texts commands wrap.
//
//   bool json = false;
//   FlagSet fs;
//   fs.Bool("json", &json);
//   if (auto st = fs.Parse(words); !st) return usageError("%s\n%v", usage, st.error());
//   fs.Args();  // the words after the options
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velto::app {

// "-h" or "-help" given while no such option is declared.
inline const Error ErrHelp = Error::Sentinel("flag: help requested");

class FlagSet {
 public:
  // Declaring one name twice replaces the earlier declaration; two names may share a target
  // ("--password" and "-p").
  void Bool(std::string name, bool* target);
  void String(std::string name, std::string* target);
  void Int(std::string name, int64_t* target);
  void Duration(std::string name, velto::Duration* target);

  Status Parse(const std::vector<std::string>& words);
  // As Parse, but options may also follow the other words, as GNU tools read them: every word
  // up to "--" that looks like an option is parsed (its value word taken with it), the others
  // are kept in order; after "--" every word is an argument. A lone "-" is an argument.
  Status ParseInterspersed(const std::vector<std::string>& words);
  // For commands whose options end at the first argument: the first of Args() that names a
  // declared option ("--json", "-json=false"), or empty. A usage error about the argument count
  // names it, so that the user sees that the option came too late rather than a count.
  std::string MisplacedOption() const;
  // The words left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the last Parse set the option under this name (of two names sharing a target, only
  // the one given counts).
  bool Visited(std::string_view name) const { return visited_.contains(name); }

 private:
  enum class Kind { kBool, kString, kInt, kDuration };
  struct Flag {
    Kind kind;
    void* target;
  };
  Status set(const std::string& name, const Flag& flag, std::string_view value);

  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::set<std::string, std::less<>> visited_;
};

// Words read "mixed": the option words (non-empty, first character "-") and the others, each in
// their order. The options go to the parser; what it leaves over follows the positional words.
struct mixedWords {
  std::vector<std::string> options;
  std::vector<std::string> positional;
};
mixedWords splitMixedWords(const std::vector<std::string>& words);

// The commands' help-first rule: whether any word is exactly "-h" or "--help".
bool hasHelpWord(const std::vector<std::string>& words);

// Go's duration syntax: an optional sign, then decimal numbers each with a unit of ns, us (or
// µs), ms, s, m, h; "0" alone is zero. Not ok for anything else.
bool ParseDuration(std::string_view text, velto::Duration* out);

}  // namespace velto::app
