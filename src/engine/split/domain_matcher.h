// The domain part of a compiled rule list: exact names, suffix rules (through the label trie),
// keywords and regular expressions. Built by the compilers of compile.h, never changed after;
// any number of threads match at once without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/split/suffix_trie.h"

namespace re2 {
class RE2;
}

namespace velto::split {

// Transparent hashing, so that a lookup by string_view builds no string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class DomainMatcher {
 public:
  // Whether the name (normalised first: trimmed, lower-cased, one leading and one trailing dot
  // removed) equals an exact entry, equals a suffix or ends with "." and a suffix, contains a
  // keyword, or holds a match of an expression anywhere. An empty name matches nothing. An
  // all-ASCII name is lower-cased without allocating.
  bool Match(std::string_view name) const;

  // The stored entries: exact names, sorted suffixes and keywords (each once), and the
  // expressions' source texts in line order (duplicates kept).
  const StringSet& Exact() const { return exact_; }
  const std::vector<std::string>& Suffixes() const { return suffixes_; }
  const std::vector<std::string>& Keywords() const { return keywords_; }
  const std::vector<std::string>& RegexpSources() const { return regexp_sources_; }
  // Exact names + suffixes + keywords + expressions.
  int64_t EntryCount() const;

  // Whether the two hold the same entries (exact sets equal, suffix and keyword lists equal,
  // expression sources equal pair by pair). The same matcher, or both absent, are equal; one
  // absent is not.
  static bool Same(const DomainMatcher* a, const DomainMatcher* b);

 private:
  friend class DomainMatcherBuilder;
  StringSet exact_;
  std::vector<std::string> suffixes_;
  detail::SuffixTrie trie_;
  std::vector<std::string> keywords_;
  std::vector<std::string> regexp_sources_;
  std::vector<std::shared_ptr<const re2::RE2>> regexps_;
};

// A missing matcher matches nothing.
inline bool Match(const std::shared_ptr<const DomainMatcher>& m, std::string_view name) {
  return m != nullptr && m->Match(name);
}

}  // namespace velto::split
