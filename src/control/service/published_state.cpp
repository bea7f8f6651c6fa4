#include "control/service/published_state.h"

#include "base/unicode.h"
#include "control/service/service.h"
#include "state/lookup.h"

namespace velto::control {

const state::Node* publishedState::FindNode(std::string_view key) const {
  const std::vector<state::Node>& nodes = st_.Catalog.Nodes;
  std::call_once(once_, [&] {
    by_id_.reserve(nodes.size());
    by_name_.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      by_id_.emplace(nodes[i].ID, i);  // emplace keeps the first of equal keys
      by_name_.emplace(nodes[i].Name, i);
    }
  });
  size_t best = nodes.size();
  if (auto it = by_id_.find(key); it != by_id_.end()) best = it->second;
  if (auto it = by_name_.find(key); it != by_name_.end() && it->second < best) best = it->second;
  return best < nodes.size() ? &nodes[best] : nullptr;
}

std::string publishedState::ConnectTargetDisplay(const state::LastConnectKind& kind,
                                                 std::string_view value) const {
  if (kind != "node") return st_.ConnectTargetDisplay(kind, value);
  std::string v = unicode::TrimSpace(value);
  if (const state::Node* n = FindNode(v)) return state::formatNodeTargetDisplay(*n);
  return v;
}

const publishedState::statusTexts& publishedState::StatusTexts() const {
  std::call_once(texts_once_, [&] {
    texts_.apiBaseURL = statusAPIBaseURL(st_);
    texts_.effectiveLanguage = st_.EffectiveLanguage();
    state::LastConnectTarget reconnect = st_.EffectiveReconnectTarget();
    texts_.reconnectTarget = ConnectTargetDisplay(reconnect.Kind, reconnect.Value);
  });
  return texts_;
}

}  // namespace velto::control
