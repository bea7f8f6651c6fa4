// The label trie of a domain list's suffix rules: a suffix test costs one probe per label of the
// queried name, however many rules the list holds.
//
// Layout: lists hold up to a few hundred thousand suffixes, so the trie is flat rather than a
// tree of maps: nodes in one array, every label's bytes in one arena, and the edges (parent,
// label) -> child in one open-addressing table of node numbers. A node costs about 24 bytes and
// a probe touches two or three cache lines.
//
// Immutable once built; read from any number of threads without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::split::detail {

class SuffixTrie {
 public:
  // Built from normalised suffixes: each is split at ".", its labels walked from the last to the
  // first (empty labels skipped), and the node reached after its first label marked terminal. A
  // suffix of empty labels only marks nothing.
  explicit SuffixTrie(const std::vector<std::string>& suffixes);
  SuffixTrie() = default;

  bool empty() const { return nodes_.size() <= 1; }
  // Walks the name's labels from the last to the first; true as soon as a terminal node is
  // reached, false when a label has no child. The name is in normal form.
  bool Match(std::string_view name) const;
  // Heap bytes held (for the memory benchmark's cross-check).
  size_t HeapBytes() const;

 private:
  struct Node {
    uint32_t parent;
    uint32_t label_off;
    uint32_t label_len;
    bool terminal;
  };
  static uint64_t hashEdge(uint32_t parent, std::string_view label);
  uint32_t find(uint32_t parent, std::string_view label, uint64_t h) const;
  void insertEdge(uint32_t child, uint64_t h);
  void grow();

  std::vector<Node> nodes_;      // nodes_[0] is the root
  std::string labels_;           // every node's label, one after the other
  std::vector<uint32_t> table_;  // child node numbers; 0 is an empty slot (the root is no child)
  uint64_t mask_ = 0;
};

}  // namespace velto::split::detail
