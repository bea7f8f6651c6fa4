#include "engine/split/suffix_trie.h"

#include <bit>

namespace velto::split::detail {

namespace {

constexpr uint32_t kEmpty = 0;

// FNV-1a over the label, then the parent mixed in; labels are short, so this beats a general
// string hash here.
uint64_t labelHash(std::string_view label) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : label) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

uint64_t SuffixTrie::hashEdge(uint32_t parent, std::string_view label) {
  uint64_t h = labelHash(label) ^ (uint64_t{parent} * 0x9e3779b97f4a7c15ull);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

uint32_t SuffixTrie::find(uint32_t parent, std::string_view label, uint64_t h) const {
  if (table_.empty()) return kEmpty;
  for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    uint32_t child = table_[i];
    if (child == kEmpty) return kEmpty;
    const Node& n = nodes_[child];
    if (n.parent == parent && n.label_len == label.size() &&
        std::string_view(labels_).substr(n.label_off, n.label_len) == label) {
      return child;
    }
  }
}

void SuffixTrie::insertEdge(uint32_t child, uint64_t h) {
  for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    if (table_[i] == kEmpty) {
      table_[i] = child;
      return;
    }
  }
}

void SuffixTrie::grow() {
  size_t size = table_.empty() ? 16 : table_.size() * 2;
  table_.assign(size, kEmpty);
  mask_ = size - 1;
  for (uint32_t id = 1; id < nodes_.size(); ++id) {
    const Node& n = nodes_[id];
    insertEdge(id, hashEdge(n.parent, std::string_view(labels_).substr(n.label_off, n.label_len)));
  }
}

SuffixTrie::SuffixTrie(const std::vector<std::string>& suffixes) {
  nodes_.push_back(Node{0, 0, 0, false});
  for (const std::string& suffix : suffixes) {
    uint32_t at = 0;
    std::string_view rest = suffix;
    while (true) {
      size_t dot = rest.rfind('.');
      std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
      if (!label.empty()) {
        uint64_t h = hashEdge(at, label);
        uint32_t child = find(at, label, h);
        if (child == kEmpty) {
          // Load at most one half, so that a miss ends after a short run of slots.
          if ((nodes_.size() + 1) * 2 > table_.size()) grow();
          child = static_cast<uint32_t>(nodes_.size());
          nodes_.push_back(Node{at, static_cast<uint32_t>(labels_.size()),
                                static_cast<uint32_t>(label.size()), false});
          labels_.append(label);
          insertEdge(child, h);
        }
        at = child;
      }
      if (dot == std::string_view::npos) break;
      rest = rest.substr(0, dot);
    }
    if (at != 0) nodes_[at].terminal = true;
  }
  nodes_.shrink_to_fit();
  labels_.shrink_to_fit();
}

bool SuffixTrie::Match(std::string_view name) const {
  if (empty()) return false;
  uint32_t at = 0;
  while (true) {
    size_t dot = name.rfind('.');
    std::string_view label = dot == std::string_view::npos ? name : name.substr(dot + 1);
    at = find(at, label, hashEdge(at, label));
    if (at == kEmpty) return false;
    if (nodes_[at].terminal) return true;
    if (dot == std::string_view::npos) return false;
    name = name.substr(0, dot);
  }
}

size_t SuffixTrie::HeapBytes() const {
  return nodes_.capacity() * sizeof(Node) + labels_.capacity() +
         table_.capacity() * sizeof(uint32_t);
}

}  // namespace velto::split::detail
