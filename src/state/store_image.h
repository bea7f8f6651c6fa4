// What a store remembers of the state file between its loads and changes, so that a change of
// one small field neither decodes, opens, seals nor encodes the rest of a large state again: the
// file's bytes as the store last read or wrote them, the state they hold, and where the catalog
// and the sealed node hosts (the bulk of a file) stand in them.
//
// Everything is keyed on the bytes. A load still reads the whole file; bytes that differ from the
// remembered ones (another process or store replaced the file) are decoded in full, so the memory
// never changes what a load gives, only the work it takes. The remembered state is exactly what
// decoding and opening the remembered bytes gives: after a write it is rebuilt from the written
// bytes (skipping only a catalog whose bytes are unchanged), never taken from the value that was
// encoded, since a value does not always read back as itself (clamped fields, repaired UTF-8).
//
// Not thread-safe: the store guards it with its mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::state {

class StateFileImage {
 public:
  // The state the file's bytes hold, decoded onto the defaults and opened, before migrations and
  // defaults are applied. A decode error is returned as it is and leaves the memory alone.
  Result<PersistentState> Read(std::string data);

  // Where a value stands in the file's text; size 0 for a value the text leaves out.
  struct Span {
    size_t at = 0;
    size_t size = 0;
  };
  // The file's bytes for a state, with what the memory needs once they are on disk.
  struct Encoded {
    std::string text;
    Span catalog;
    Span hosts;  // protected.catalog_node_hosts
    // The catalog's and the hosts' bytes were copied from the remembered file.
    bool copied_catalog = false;
  };
  // Seals and encodes st as the state file holds it, keeping the sealed text of every value that
  // is unchanged since the remembered file and copying the catalog's bytes when it is unchanged.
  // Sealing errors are returned unchanged.
  Result<Encoded> Encode(const PersistentState& st) const;
  // The encoded bytes are now the file's content.
  void Written(Encoded enc);

 private:
  // Decodes and opens text (with the remembered texts' openings) and remembers it.
  Result<PersistentState> Rebuild(std::string text);

  bool valid_ = false;
  std::string text_;
  PersistentState opened_;
  std::optional<ProtectedPersistentState> sealed_;  // the "protected" object of text_
  // The spans below are known when text_ is the store's own encoding.
  bool layout_known_ = false;
  Span catalog_;
  Span hosts_;
};

}  // namespace velto::state
