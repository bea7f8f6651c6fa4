#include "engine/split/domain_matcher.h"

#include <re2/re2.h>

#include "engine/split/line_forms.h"

namespace velto::split {

bool DomainMatcher::Match(std::string_view name) const {
  detail::NormalizedName normal(name);
  std::string_view n = normal.view();
  if (n.empty()) return false;
  if (!exact_.empty() && exact_.find(n) != exact_.end()) return true;
  if (trie_.Match(n)) return true;
  for (const std::string& k : keywords_) {
    if (n.find(k) != std::string_view::npos) return true;
  }
  for (const auto& re : regexps_) {
    if (RE2::PartialMatch(re2::StringPiece(n.data(), n.size()), *re)) return true;
  }
  return false;
}

int64_t DomainMatcher::EntryCount() const {
  return static_cast<int64_t>(exact_.size() + suffixes_.size() + keywords_.size() +
                              regexps_.size());
}

bool DomainMatcher::Same(const DomainMatcher* a, const DomainMatcher* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->exact_.size() != b->exact_.size()) return false;
  for (const std::string& e : a->exact_) {
    if (!b->exact_.contains(e)) return false;
  }
  return a->suffixes_ == b->suffixes_ && a->keywords_ == b->keywords_ &&
         a->regexp_sources_ == b->regexp_sources_;
}

}  // namespace velto::split
