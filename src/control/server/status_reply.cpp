/*
 * Builds the status reply field by field, reusing the text of each field whose value has not
 * changed. AppendNext compares the new record with the last one written through sameJSON; a
 * changed field is copied from the texts shared between writers or encoded by encodeField. take()
 * hands out a locked writer slot, or null when all are busy.
 */
#include "control/server/status_reply.h"

#include <bit>
#include <concepts>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace velto::control::server {

namespace {

// Declared ahead because sameFields and sameJSON call each other for nested records.
template <typename T>
bool sameJSON(const T& a, const T& b);

template <typename Rec, size_t... I>
bool sameFields(const Rec& a, const Rec& b, std::index_sequence<I...>) {
  return (sameJSON(a.*(std::get<I>(Rec::kFields).member), b.*(std::get<I>(Rec::kFields).member)) &&
          ...);
}

// Whether a and b have the same JSON text: the encoder's own order of cases (json.h,
// detail::EncodeValue), so that each value is compared the way it is written.
template <typename T>
bool sameJSON(const T& a, const T& b) {
  namespace jd = json::detail;
  if constexpr (jd::HasCodec<T>) {
    if constexpr (std::equality_comparable<T>) {
      return a == b;
    } else {
      // Without an == the values count as changed: that costs an encoding but cannot leave old
      // text in the reply.
      return false;
    }
  } else if constexpr (std::floating_point<T>) {
    // A NaN equals itself here when its bits match, which == would deny.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::same_as<T, std::string> ||
                       std::same_as<T, std::string_view> || std::same_as<T, velto::Time> ||
                       jd::IsBytes<T>) {
    return a == b;
  } else if constexpr (jd::IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameJSON(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (jd::IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    // The maps are walked in step, so entries must match in order as well as content; the size
    // check above keeps j in range.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (!(i->first == j->first) || !sameJSON(i->second, j->second)) return false;
    }
    return true;
  } else if constexpr (jd::IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || sameJSON(*a, *b);
  } else if constexpr (jd::IsRaw<T>) {
    return false;
  } else if constexpr (jd::IsRecord<T>) {
    return sameFields(
        a, b,
        std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>>{});
  } else {
    static_assert(jd::kAlwaysFalse<T>, "type has no JSON form");
  }
}

// The field's text inside the record's object: "key":value, or empty when it is left out.
template <typename F>
void encodeField(const state::DaemonStatus& st, const F& f, std::string& text) {
  // Empty text is the mark of an omitted field, and AppendNext relies on it.
  text.clear();
  if (json::FieldOmitted(st, f)) return;
  json::Encoder e(text);
  e.BeginObject();
  json::EncodeField(e, st, f);
  e.EndObject();
  text.pop_back();   // '}'
  text.erase(0, 1);  // '{'
}

}  // namespace

void statusJSONWriter::AppendNext(std::string& out, sharedFieldTexts* shared) {
  const state::DaemonStatus& st = next();
  const state::DaemonStatus& last = records_[last_];
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        auto one = [&](const auto& field) {
          const size_t at = i++;
          std::string& text = text_[at];
          const auto& now = st.*(field.member);
          // On the first call have_ is false, so every field is encoded or copied, even one equal
          // to the empty record's.
          if (!have_ || !sameJSON(now, last.*(field.member))) {
            // Taken per field and never waited for: a busy lock only means encoding here. Another
            // writer may get in between two fields, which does no harm as each has its own value,
            // text and flag.
            if (shared != nullptr && shared->mu_.try_lock()) {
              std::lock_guard lk(shared->mu_, std::adopt_lock);
              auto& held = shared->values_.*(field.member);
              if (shared->have_[at] && sameJSON(now, held)) {
                text = shared->text_[at];
              } else {
                encodeField(st, field, text);
                held = now;
                shared->text_[at] = text;
                shared->have_[at] = true;
              }
            } else {
              encodeField(st, field, text);
            }
          }
          // Tested before the comma, so with the middle of three fields omitted the output has one
          // comma, not two.
          if (text.empty()) return;
          if (!first) out.push_back(',');
          first = false;
          out.append(text);
        };
        (one(f), ...);
      },
      state::DaemonStatus::kFields);
  out.push_back('}');
  have_ = true;
  // The index flips between 0 and 1: the record just written becomes the one to compare with, and
  // next() now gives the older one.
  last_ = 1 - last_;
}

statusJSONWriters::slot* statusJSONWriters::take() {
  // Probing starts at the thread's own slot and wraps: from 6 of 8 it tries 6, 7, 0 and on to 5.
  const size_t first = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
  for (size_t k = 0; k < kSlots; ++k) {
    slot& s = slots_[(first + k) % kSlots];
    if (s.mu.try_lock()) return &s;
  }
  return nullptr;
}

}  // namespace velto::control::server
