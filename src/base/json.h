// The JSON codec of every record: records declare their fields once, and Marshal / Unmarshal
// follow the rules of Go's encoding/json, which the peers and the stored files were written for.
//
//   struct Node {
//     std::string id;
//     int64_t ping_ms = 0;
//     std::optional<std::vector<std::string>> tags;
//     static constexpr auto kFields = std::tuple{
//         json::Field{"id", &Node::id, json::Always},
//         json::Field{"pingMs", &Node::ping_ms, json::OmitEmpty},
//         json::Field{"tags", &Node::tags, json::OmitEmpty}};
//   };
//   std::string text = json::Marshal(node);
//   Status st = json::Unmarshal(text, node);  // keys missing from the text keep their values
//
// Writing: keys in field order. Always writes the key; OmitEmpty leaves it out for "", 0, false,
// an empty list or map and an absent optional (a record or Time held by value is always
// written); OmitZero leaves it out when the value is zero (a record: its IsZero() if it has
// one, else every field zero; an absent optional; an empty list or map). An empty std::vector
// or std::map is written as null (Go's nil); wrap it in std::optional to tell "absent" (null or
// omitted) from "present and empty" ([] or {}). Map keys are written sorted by their text.
// Strings are escaped as Go does (<, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8 as
// \ufffd). NaN and infinities, which JSON cannot hold, are written as null.
//
// Types: bool, integers, double, float, std::string, velto::Time (RFC 3339, fractional seconds
// without trailing zeros, UTC), records with kFields, std::vector<T>, std::vector<uint8_t>
// (base64), std::map<std::string, T>, std::map<integer, T>, std::optional<T>,
// boost::json::value (kept as it is), and any type with a JsonCodec<T> specialisation:
//
//   template <> struct velto::json::JsonCodec<Toggle> {
//     static void Encode(json::Encoder& e, const Toggle& v) { e.String(ToWord(v)); }
//     static Status Decode(json::Decoder& d, Toggle& out);   // not called for null
//     static bool IsEmpty(const Toggle& v);                   // optional, for OmitEmpty
//     static bool IsZero(const Toggle& v);                    // optional, for OmitZero
//   };
//
// Reading: unknown keys are ignored; a key matches a field by exact name, else by Unicode simple
// case folding (the first such field); the last of duplicate keys wins; null leaves scalars,
// strings, records and times unchanged, empties lists and maps and resets optionals; a list is
// read into fresh elements. A value of the wrong JSON type fails the whole decode with a
// TypeError naming the field's path; the target may then be partly changed and is to be
// discarded. Syntax errors carry a SyntaxError with the byte offset.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace velto::json {

// ---- field declarations ----

enum class Omit : uint8_t { kAlways, kEmpty, kZero };
inline constexpr Omit Always = Omit::kAlways;
inline constexpr Omit OmitEmpty = Omit::kEmpty;
inline constexpr Omit OmitZero = Omit::kZero;

template <typename C, typename M>
struct Field {
  using Record = C;
  using Type = M;
  std::string_view name;
  M C::*member;
  Omit omit;
  constexpr Field(std::string_view n, M C::*m, Omit o = Always) : name(n), member(m), omit(o) {}
};

// Specialise for types with a JSON form of their own (see the top of this file).
template <typename T>
struct JsonCodec {};

// ---- errors ----

// The input is not JSON; offset is the byte at which reading failed.
struct SyntaxError {
  size_t offset = 0;
  std::string reason;
  std::string Error() const;
};

// A value of the wrong JSON type or out of the field's range. field is the path of the field
// ("catalog.nodes[2].id"; empty for the top-level value), got what the input held ("string",
// "number 300"), expected the field's type ("int64").
struct TypeError {
  std::string field;
  std::string got;
  std::string expected;
  std::string Error() const;
};

// ---- writing ----

// Writes JSON text straight into a string. Values written after BeginArray() are elements;
// inside an object each value follows a Key(). Separators and indentation are automatic.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  // Go's MarshalIndent layout: every element on its own line, starting with prefix and one
  // indent per level; "key": value with one space; empty objects and arrays as {} and [].
  Encoder(std::string& out, std::string_view prefix, std::string_view indent)
      : out_(out), prefix_(prefix), indent_(indent), pretty_(true) {}

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view s);
  void Bytes(std::span<const uint8_t> b);  // base64 text
  void Time(const velto::Time& t);
  void Raw(const boost::json::value& v);
  // A value already in JSON form, as an Encoder of the same layout wrote it at the same depth:
  // lets a writer copy a large unchanged value instead of encoding it again.
  void Encoded(std::string_view text);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Writes any supported value.
  template <typename T>
  void Value(const T& v);

  std::string& out() { return out_; }

 private:
  void BeforeValue();
  void NewLine();
  void Close(char c);

  std::string& out_;
  std::string_view prefix_, indent_;
  bool pretty_ = false;
  // One entry per open object or array: whether it has no element yet.
  std::vector<uint8_t> empty_;
  bool after_key_ = false;
};

// ---- reading ----

namespace detail {
struct PathSeg {
  std::string_view key;  // a key, or (data() == nullptr) an index
  size_t index = 0;
};
struct DecodeState {
  std::vector<PathSeg> path;
};
}  // namespace detail

// One input value and where it stands in the document, handed to JsonCodec<T>::Decode.
class Decoder {
 public:
  Decoder(const boost::json::value& v, detail::DecodeState& st) : v_(&v), st_(&st) {}

  bool IsNull() const;
  bool IsBool() const;
  bool IsNumber() const;
  bool IsString() const;
  bool IsArray() const;
  bool IsObject() const;

  // Reads the value as a U by the codec's own rules (for example a word into a std::string).
  template <typename U>
  Status Into(U& out);

  // A TypeError for this value and field: the input's kind against `expected`.
  Error TypeMismatch(std::string_view expected) const;
  // A TypeError with an explicit description of what the input held.
  Error TypeMismatch(std::string_view got, std::string_view expected) const;

  // The value being decoded. It lives in the decoder's scratch memory and is valid only during
  // this Decode call: a copy made with boost::json's copy constructor would share that memory.
  // Keep anything beyond the call with CopyDom().
  const boost::json::value& dom() const { return *v_; }
  // A deep copy of the value with its own (default) storage, safe to keep.
  boost::json::value CopyDom() const;
  detail::DecodeState& state() const { return *st_; }

 private:
  const boost::json::value* v_;
  detail::DecodeState* st_;
};

// ---- entry points ----

template <typename T>
std::string Marshal(const T& v);
template <typename T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
// A DOM with the same escaping and number forms; object keys keep their order.
std::string Marshal(const boost::json::value& v);
std::string MarshalIndent(const boost::json::value& v, std::string_view prefix,
                          std::string_view indent);

// Writes a record by its kFields even when it has a JsonCodec: for codecs that only read in a
// way of their own (extra keys, clamping) and write the record's fields as declared.
template <typename T>
void EncodeRecord(Encoder& e, const T& v);

// Field f of record r as EncodeRecord writes it (key and value, unless its omission rule leaves
// it out), for writers that handle some fields of a record themselves.
template <typename Rec, typename F>
void EncodeField(Encoder& e, const Rec& r, const F& f);
// Whether the omission rule of field f leaves it out of r's JSON form.
template <typename Rec, typename F>
bool FieldOmitted(const Rec& r, const F& f);

// Decodes `text` onto `out`.
template <typename T>
Status Unmarshal(std::string_view text, T& out);
// Decodes the one JSON value of `text` onto `out` in one pass: white space may stand before and
// after it, anything else after it fails (as a second value would). Unlike Unmarshal, strings
// must already be valid UTF-8 and values nest at most 32 levels.
template <typename T>
Status UnmarshalOne(std::string_view text, T& out);
// Parses `text` into a DOM (strings made valid UTF-8 as Unmarshal does).
Result<boost::json::value> Parse(std::string_view text);
// Decodes a DOM value onto `out`, for callers that inspect the document first.
template <typename T>
Status Decode(const boost::json::value& v, T& out);

// ============================== implementation ==============================

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
concept HasCodec = requires(Encoder& e, Decoder& d, const T& cv, T& v) {
  JsonCodec<T>::Encode(e, cv);
  { JsonCodec<T>::Decode(d, v) } -> std::same_as<Status>;
};
template <typename T>
concept IsRecord = requires {
  T::kFields;
};
template <typename T>
concept HasIsZero = requires(const T& v) {
  { v.IsZero() } -> std::convertible_to<bool>;
};
template <typename T>
concept IsInteger = std::integral<T> && !std::same_as<T, bool>;
template <typename T>
concept IsRaw = std::same_as<T, boost::json::value>;
template <typename T>
concept IsBytes = std::same_as<T, std::vector<uint8_t>>;

template <typename T>
inline constexpr bool kAlwaysFalse = false;

bool RawIsNull(const boost::json::value& v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// --- empty and zero tests ---

template <typename T>
concept IsPlainKind = std::is_arithmetic_v<T> || std::same_as<T, std::string> ||
    IsVector<T>::value || IsMap<T>::value || IsOptional<T>::value || IsRaw<T>;

// Go's "empty" for scalars, strings, lists, maps, optionals and raw values; for all of these
// but floats (where -0 is empty yet not zero) it is also the zero test.
template <IsPlainKind T>
bool IsPlainEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsRaw<T>) {
    return RawIsNull(v);
  } else {
    return v.empty();
  }
}

template <typename T>
bool IsZero(const T& v);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { JsonCodec<T>::IsEmpty(v); }) {
      return JsonCodec<T>::IsEmpty(v);
    } else if constexpr (std::is_enum_v<T>) {
      return v == T{};
    } else {
      return false;  // like a Go struct: never empty
    }
  } else if constexpr (IsPlainKind<T>) {
    return IsPlainEmpty(v);
  } else {
    return false;  // records and times held by value are always written
  }
}

template <typename Rec, size_t... I>
bool AllFieldsZero(const Rec& r, std::index_sequence<I...>) {
  return (IsZero(r.*(std::get<I>(Rec::kFields).member)) && ...);
}

template <typename T>
bool IsZero(const T& v) {
  if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (HasCodec<T>) {
    if constexpr (requires { JsonCodec<T>::IsZero(v); }) {
      return JsonCodec<T>::IsZero(v);
    } else if constexpr (std::is_enum_v<T>) {
      return v == T{};
    } else {
      static_assert(kAlwaysFalse<T>, "OmitZero on a JsonCodec type needs JsonCodec<T>::IsZero");
    }
  } else if constexpr (std::floating_point<T>) {
    return v == 0 && !std::signbit(v);  // Go: -0 is not the zero value
  } else if constexpr (IsPlainKind<T>) {
    return IsPlainEmpty(v);
  } else if constexpr (IsRecord<T>) {
    return AllFieldsZero(
        v, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(T::kFields)>>>{});
  } else {
    static_assert(kAlwaysFalse<T>, "type has no zero test");
  }
}

// --- writing ---

template <typename T>
void EncodeValue(Encoder& e, const T& v);

template <typename Rec, typename F>
bool FieldOmitted(const Rec& r, const F& f) {
  const auto& m = r.*(f.member);
  return (f.omit == Omit::kEmpty && IsEmpty(m)) || (f.omit == Omit::kZero && IsZero(m));
}

template <typename Rec, typename F>
void EncodeField(Encoder& e, const Rec& r, const F& f) {
  if (detail::FieldOmitted(r, f)) return;
  e.Key(f.name);
  EncodeValue(e, r.*(f.member));
}

template <typename M>
void EncodeMap(Encoder& e, const M& m) {
  using K = typename M::key_type;
  if (m.empty()) {
    e.Null();
    return;
  }
  e.BeginObject();
  if constexpr (std::same_as<K, std::string>) {
    for (const auto& [k, v] : m) {  // std::string orders bytes as unsigned, like Go
      e.Key(k);
      EncodeValue(e, v);
    }
  } else {
    static_assert(IsInteger<K>, "map keys must be strings or integers");
    // Go sorts integer keys by their decimal text.
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) {
      std::string ks;
      if constexpr (std::is_signed_v<K>) {
        AppendInt(ks, static_cast<int64_t>(k));
      } else {
        AppendUint(ks, static_cast<uint64_t>(k));
      }
      items.emplace_back(std::move(ks), &v);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : items) {
      e.Key(k);
      EncodeValue(e, *v);
    }
  }
  e.EndObject();
}

template <typename Rec>
void EncodeFields(Encoder& e, const Rec& v) {
  e.BeginObject();
  std::apply([&](const auto&... f) { (detail::EncodeField(e, v, f), ...); }, Rec::kFields);
  e.EndObject();
}

template <typename T>
void EncodeValue(Encoder& e, const T& v) {
  if constexpr (HasCodec<T>) {
    JsonCodec<T>::Encode(e, v);
  } else if constexpr (std::same_as<T, bool>) {
    e.Bool(v);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      e.Int(static_cast<int64_t>(v));
    } else {
      e.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::same_as<T, float>) {
    e.Float(v);
  } else if constexpr (std::floating_point<T>) {
    e.Double(static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    e.String(v);
  } else if constexpr (std::same_as<T, velto::Time>) {
    e.Time(v);
  } else if constexpr (IsBytes<T>) {
    if (v.empty()) {
      e.Null();
    } else {
      e.Bytes(v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      e.Null();
      return;
    }
    e.BeginArray();
    for (const auto& x : v) EncodeValue(e, x);
    e.EndArray();
  } else if constexpr (IsMap<T>::value) {
    EncodeMap(e, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      e.Null();
      return;
    }
    // Present: an empty list or map is [] or {}, not null.
    using U = typename T::value_type;
    if constexpr (IsBytes<U>) {
      e.Bytes(*v);
    } else if constexpr (IsVector<U>::value) {
      e.BeginArray();
      for (const auto& x : *v) EncodeValue(e, x);
      e.EndArray();
    } else if constexpr (IsMap<U>::value) {
      if (v->empty()) {
        e.BeginObject();
        e.EndObject();
      } else {
        EncodeMap(e, *v);
      }
    } else {
      EncodeValue(e, *v);
    }
  } else if constexpr (IsRaw<T>) {
    e.Raw(v);
  } else if constexpr (IsRecord<T>) {
    EncodeFields(e, v);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: add kFields or a JsonCodec");
  }
}

// --- reading: the DOM access and leaf decoders live in json.cpp ---

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
Kind KindOf(const boost::json::value& v);
size_t ArraySize(const boost::json::value& v);
const boost::json::value& ArrayAt(const boost::json::value& v, size_t i);
size_t ObjectSize(const boost::json::value& v);
std::string_view ObjectKeyAt(const boost::json::value& v, size_t i);
const boost::json::value& ObjectValueAt(const boost::json::value& v, size_t i);

Error MakeTypeError(const DecodeState& st, const boost::json::value& v, std::string_view expected);
Error MakeTypeErrorGot(const DecodeState& st, std::string_view got, std::string_view expected);

Status DecodeBool(DecodeState& st, const boost::json::value& v, bool& out);
Status DecodeSigned(DecodeState& st, const boost::json::value& v, int64_t lo, int64_t hi,
                    std::string_view type, int64_t& out);
Status DecodeUnsigned(DecodeState& st, const boost::json::value& v, uint64_t hi,
                      std::string_view type, uint64_t& out);
Status DecodeFloat(DecodeState& st, const boost::json::value& v, bool single, double& out);
Status DecodeString(DecodeState& st, const boost::json::value& v, std::string& out);
Status DecodeTime(DecodeState& st, const boost::json::value& v, velto::Time& out);
Status DecodeBytes(DecodeState& st, const boost::json::value& v, std::vector<uint8_t>& out);
void DecodeRaw(const boost::json::value& v, boost::json::value& out);
// Parses a map key into an integer of the given range.
Status DecodeIntKey(DecodeState& st, std::string_view key, bool is_signed, int64_t lo, uint64_t hi,
                    std::string_view type, int64_t& s, uint64_t& u);

// Finds the field for `key`: exact name first, else the first name equal under case folding.
int MatchField(std::span<const std::string_view> names, std::string_view key);

// A non-owning callable for handing the template decoders to the parser in json.cpp.
struct DomVisitor {
  void* obj;
  Status (*fn)(void* obj, const boost::json::value& v);
};
Status ParseAndVisit(std::string_view text, DomVisitor visit);
Status ParseOneAndVisit(std::string_view text, DomVisitor visit);

template <typename T>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

struct PathGuard {
  PathGuard(DecodeState& st, std::string_view key) : st_(st) { st_.path.push_back({key, 0}); }
  PathGuard(DecodeState& st, size_t index) : st_(st) { st_.path.push_back({{}, index}); }
  ~PathGuard() { st_.path.pop_back(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;
  DecodeState& st_;
};

template <typename T>
Status DecodeValue(DecodeState& st, const boost::json::value& v, T& out);

template <typename Rec>
struct FieldNames {
  static constexpr size_t kCount = std::tuple_size_v<std::decay_t<decltype(Rec::kFields)>>;
  static constexpr std::array<std::string_view, kCount> kNames =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; },
                 Rec::kFields);
};

template <typename Rec, size_t... I>
Status DecodeFieldAt(DecodeState& st, const boost::json::value& v, Rec& out, int index,
                     std::index_sequence<I...>) {
  Status result;
  (void)((static_cast<int>(I) == index ? (
                                             result =
                                                 [&] {
                                                   const auto& f = std::get<I>(Rec::kFields);
                                                   PathGuard g(st, f.name);
                                                   return DecodeValue(st, v, out.*(f.member));
                                                 }(),
                                             true)
                                       : false) ||
         ...);
  return result;
}

template <typename Rec>
Status DecodeRecord(DecodeState& st, const boost::json::value& v, Rec& out) {
  using Names = FieldNames<Rec>;
  const size_t n = ObjectSize(v);
  for (size_t i = 0; i < n; ++i) {
    int index = MatchField(Names::kNames, ObjectKeyAt(v, i));
    if (index < 0) continue;
    if (auto s = DecodeFieldAt(st, ObjectValueAt(v, i), out, index,
                               std::make_index_sequence<Names::kCount>{});
        !s) {
      return s;
    }
  }
  return {};
}

template <typename M>
Status DecodeMap(DecodeState& st, const boost::json::value& v, M& out) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  const size_t n = ObjectSize(v);
  for (size_t i = 0; i < n; ++i) {
    std::string_view key = ObjectKeyAt(v, i);
    PathGuard g(st, key);
    V elem{};
    if (auto s = DecodeValue(st, ObjectValueAt(v, i), elem); !s) return s;
    if constexpr (std::same_as<K, std::string>) {
      out.insert_or_assign(std::string(key), std::move(elem));
    } else {
      static_assert(IsInteger<K>, "map keys must be strings or integers");
      int64_t sk = 0;
      uint64_t uk = 0;
      constexpr bool kSigned = std::is_signed_v<K>;
      if (auto s = DecodeIntKey(
              st, key, kSigned, kSigned ? static_cast<int64_t>(std::numeric_limits<K>::min()) : 0,
              static_cast<uint64_t>(std::numeric_limits<K>::max()), IntTypeName<K>(), sk, uk);
          !s) {
        return s;
      }
      out.insert_or_assign(kSigned ? static_cast<K>(sk) : static_cast<K>(uk), std::move(elem));
    }
  }
  return {};
}

template <typename T>
Status DecodeValue(DecodeState& st, const boost::json::value& v, T& out) {
  const Kind kind = KindOf(v);
  if constexpr (HasCodec<T>) {
    if (kind == Kind::kNull) return {};
    Decoder d(v, st);
    return JsonCodec<T>::Decode(d, out);
  } else if constexpr (std::same_as<T, bool>) {
    return DecodeBool(st, v, out);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = out;
      auto s = DecodeSigned(st, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            IntTypeName<T>(), x);
      out = static_cast<T>(x);
      return s;
    } else {
      uint64_t x = out;
      auto s = DecodeUnsigned(st, v, std::numeric_limits<T>::max(), IntTypeName<T>(), x);
      out = static_cast<T>(x);
      return s;
    }
  } else if constexpr (std::floating_point<T>) {
    double x = out;
    auto s = DecodeFloat(st, v, std::same_as<T, float>, x);
    out = static_cast<T>(x);
    return s;
  } else if constexpr (std::same_as<T, std::string>) {
    return DecodeString(st, v, out);
  } else if constexpr (std::same_as<T, velto::Time>) {
    return DecodeTime(st, v, out);
  } else if constexpr (IsBytes<T>) {
    return DecodeBytes(st, v, out);
  } else if constexpr (IsVector<T>::value) {
    if (kind == Kind::kNull) {
      out.clear();
      return {};
    }
    if (kind != Kind::kArray) return Fail(MakeTypeError(st, v, "array"));
    const size_t n = ArraySize(v);
    out.clear();
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      PathGuard g(st, i);
      if (auto s = DecodeValue(st, ArrayAt(v, i), out[i]); !s) return s;
    }
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (kind == Kind::kNull) {
      out.clear();
      return {};
    }
    if (kind != Kind::kObject) return Fail(MakeTypeError(st, v, "object"));
    return DecodeMap(st, v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (kind == Kind::kNull) {
      out.reset();
      return {};
    }
    if (!out.has_value()) out.emplace();
    return DecodeValue(st, v, *out);
  } else if constexpr (IsRaw<T>) {
    DecodeRaw(v, out);
    return {};
  } else if constexpr (IsRecord<T>) {
    if (kind == Kind::kNull) return {};
    if (kind != Kind::kObject) return Fail(MakeTypeError(st, v, "object"));
    return DecodeRecord(st, v, out);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: add kFields or a JsonCodec");
  }
}

}  // namespace detail

template <typename T>
void Encoder::Value(const T& v) {
  detail::EncodeValue(*this, v);
}

template <typename U>
Status Decoder::Into(U& out) {
  return detail::DecodeValue(*st_, *v_, out);
}

template <typename T>
void EncodeRecord(Encoder& e, const T& v) {
  static_assert(detail::IsRecord<T>, "EncodeRecord needs a record with kFields");
  detail::EncodeFields(e, v);
}

template <typename Rec, typename F>
void EncodeField(Encoder& e, const Rec& r, const F& f) {
  detail::EncodeField(e, r, f);
}

template <typename Rec, typename F>
bool FieldOmitted(const Rec& r, const F& f) {
  return detail::FieldOmitted(r, f);
}

template <typename T>
std::string Marshal(const T& v) {
  std::string out;
  Encoder e(out);
  e.Value(v);
  return out;
}

template <typename T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Encoder e(out, prefix, indent);
  e.Value(v);
  return out;
}

template <typename T>
Status Decode(const boost::json::value& v, T& out) {
  detail::DecodeState st;
  return detail::DecodeValue(st, v, out);
}

template <typename T>
Status Unmarshal(std::string_view text, T& out) {
  detail::DomVisitor visit{&out, [](void* obj, const boost::json::value& v) {
                             return Decode(v, *static_cast<T*>(obj));
                           }};
  return detail::ParseAndVisit(text, visit);
}

template <typename T>
Status UnmarshalOne(std::string_view text, T& out) {
  detail::DomVisitor visit{&out, [](void* obj, const boost::json::value& v) {
                             return Decode(v, *static_cast<T*>(obj));
                           }};
  return detail::ParseOneAndVisit(text, visit);
}

}  // namespace velto::json
