// The body of the status poll, encoded again only where the record changed since the last poll
// this writer answered.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>

#include "state/daemon_status.h"

namespace velto::control::server {

// Appends a DaemonStatus in exactly json::Encoder's compact form. It keeps, per top-level field,
// the value it last wrote and that field's text ("key":value, or nothing when the omission rule
// leaves it out), and encodes a field again only when its value differs. A field's text is a
// function of its value alone (compact JSON does not depend on depth, and the separator before
// it is written here), and values are compared as the encoder reads them: the fields a record
// declares (not the members it may hold besides), floating-point numbers by their bits (-0 and
// 0 are written apart), a type with a codec of its own by its ==, and raw JSON values never count
// as unchanged. So the text is the one an encoding of the whole record gives.
//
// It keeps two records, the last one written and the one the next poll is assembled into, which
// then trade places: a record filled again over an earlier one reuses its strings' and lists'
// room, and the last values need no copy.
//
// Not thread-safe: statusJSONWriters hands each to one request at a time.
class sharedFieldTexts;
class statusJSONWriter {
 public:
  // The record the next AppendNext writes: it holds an earlier record (or an empty one), so a
  // filler must write every field.
  state::DaemonStatus& next() { return records_[1 - last_]; }
  // Appends next(), which then is the last record written. A field that changed is taken from
  // shared when another writer has just encoded the same value there (and left there when this
  // one encodes it), unless another writer is using it right now.
  void AppendNext(std::string& out, sharedFieldTexts* shared = nullptr);
  void Append(const state::DaemonStatus& status, std::string& out) {
    next() = status;
    AppendNext(out);
  }

 private:
  static constexpr size_t kFieldCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(state::DaemonStatus::kFields)>>;
  bool have_ = false;
  size_t last_ = 0;  // records_[last_] is the last record written, when have_
  std::array<state::DaemonStatus, 2> records_;
  std::array<std::string, kFieldCount> text_;
};

// The text of each top-level field as one of a server's writers last encoded it, with the value
// it encodes: a value that changes between polls (the process figures of a new observation) is
// encoded by the first writer that meets it and copied by the others.
class sharedFieldTexts {
 private:
  friend class statusJSONWriter;
  static constexpr size_t kFieldCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(state::DaemonStatus::kFields)>>;
  std::mutex mu_;
  state::DaemonStatus values_;
  std::array<bool, kFieldCount> have_{};
  std::array<std::string, kFieldCount> text_;
};

// The server's writers for the status route, a few slots each with its own lock: a request
// takes the slot its thread maps to (or the next free one), so that a writer's state stays with
// one thread and in that core's cache instead of moving between threads with every poll; when all
// are busy it writes with a writer of its own.
class statusJSONWriters {
 public:
  // fill(record) writes every field of the record to append (the writer's next(), under its
  // slot's lock).
  template <typename Fill>
  void Append(Fill&& fill, std::string& out) {
    if (slot* s = take()) {
      std::lock_guard lk(s->mu, std::adopt_lock);
      fill(s->writer.next());
      s->writer.AppendNext(out, &shared_);
      return;
    }
    statusJSONWriter own;
    fill(own.next());
    own.AppendNext(out, &shared_);
  }

 private:
  static constexpr size_t kSlots = 8;
  struct alignas(64) slot {
    std::mutex mu;
    statusJSONWriter writer;
  };
  // A slot whose lock this thread now holds; none when all are busy.
  slot* take();
  std::array<slot, kSlots> slots_;
  sharedFieldTexts shared_;
};

}  // namespace velto::control::server
