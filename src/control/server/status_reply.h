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
// Not thread-safe: statusJSONWriters hands each to one request at a time.
class statusJSONWriter {
 public:
  void Append(const state::DaemonStatus& status, std::string& out);

 private:
  static constexpr size_t kFieldCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(state::DaemonStatus::kFields)>>;
  bool have_ = false;
  state::DaemonStatus last_;
  std::array<std::string, kFieldCount> text_;
};

// The server's writers for the status route, a few slots each with its own lock: a request
// takes the slot its thread maps to (or the next free one), so that a writer's state stays with
// one thread and in that core's cache instead of moving between threads with every poll; when all
// are busy it writes with a writer of its own.
class statusJSONWriters {
 public:
  void Append(const state::DaemonStatus& status, std::string& out);

 private:
  static constexpr size_t kSlots = 8;
  struct alignas(64) slot {
    std::mutex mu;
    statusJSONWriter writer;
  };
  std::array<slot, kSlots> slots_;
};

}  // namespace velto::control::server
