#include "control/server/status_reply.h"

#include <bit>
#include <concepts>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace velto::control::server {

namespace {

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
      return false;
    }
  } else if constexpr (std::floating_point<T>) {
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

void statusJSONWriter::Append(const state::DaemonStatus& st, std::string& out) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        auto one = [&](const auto& field) {
          auto& last = last_.*(field.member);
          const auto& now = st.*(field.member);
          std::string& text = text_[i++];
          if (!have_ || !sameJSON(now, last)) {
            encodeField(st, field, text);
            last = now;
          }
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
}

void statusJSONWriters::Append(const state::DaemonStatus& status, std::string& out) {
  const size_t first = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
  for (size_t k = 0; k < kSlots; ++k) {
    slot& s = slots_[(first + k) % kSlots];
    if (!s.mu.try_lock()) continue;
    std::lock_guard lk(s.mu, std::adopt_lock);
    s.writer.Append(status, out);
    return;
  }
  statusJSONWriter own;
  own.Append(status, out);
}

}  // namespace velto::control::server
