/*
 * Checks how records turn into JSON text and back, comparing exact output, decoded fields, error
 * paths and byte offsets. Each record lists its members in kFields, and the mode given there
 * (Always, OmitEmpty, OmitZero or none) decides when a member is left out on writing. Color and
 * Level have codecs of their own, which must be specialized before the tests below use them. Most
 * decoding goes through Decoded, which reads onto a starting value, or TypeErrorField, which
 * returns the path of a failure.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace velto {
namespace {

// Both fields are left out when empty, so a default Sub is written as {}. That makes it visible
// whether a parent drops the record or writes it empty.
struct Sub {
  std::string name;
  int32_t n = 0;
  static constexpr auto kFields = std::tuple{json::Field{"name", &Sub::name, json::OmitEmpty},
                                             json::Field{"n", &Sub::n, json::OmitEmpty}};
};

// Mixes the three modes. A default Node writes just id and updated: pingMs is 0, tags is absent
// and sub is zero.
struct Node {
  std::string id;
  int64_t ping_ms = 0;
  // The optional tells an absent list from an empty one: nullopt is left out under OmitEmpty,
  // while a present empty list is written as [].
  std::optional<std::vector<std::string>> tags;
  Time updated;
  Sub sub;
  static constexpr auto kFields = std::tuple{json::Field{"id", &Node::id, json::Always},
                                             json::Field{"pingMs", &Node::ping_ms, json::OmitEmpty},
                                             json::Field{"tags", &Node::tags, json::OmitEmpty},
                                             json::Field{"updated", &Node::updated, json::Always},
                                             json::Field{"sub", &Node::sub, json::OmitZero}};
};

// A record whose own zero test differs from "every field zero".
struct Flagged {
  int32_t x = 0;
  bool IsZero() const { return x == 7; }
  static constexpr auto kFields = std::tuple{json::Field{"x", &Flagged::x}};
};

// One member of each kind under OmitEmpty. A default value still writes rec and t, because records
// and times do not count as empty. An optional counts by presence, so o holding 0 is written.
struct Empties {
  std::string s;
  int32_t i = 0;
  bool b = false;
  double d = 0;
  std::vector<int> v;
  std::optional<int> o;
  Sub rec;
  Time t;
  static constexpr auto kFields = std::tuple{json::Field{"s", &Empties::s, json::OmitEmpty},
                                             json::Field{"i", &Empties::i, json::OmitEmpty},
                                             json::Field{"b", &Empties::b, json::OmitEmpty},
                                             json::Field{"d", &Empties::d, json::OmitEmpty},
                                             json::Field{"v", &Empties::v, json::OmitEmpty},
                                             json::Field{"o", &Empties::o, json::OmitEmpty},
                                             json::Field{"rec", &Empties::rec, json::OmitEmpty},
                                             json::Field{"t", &Empties::t, json::OmitEmpty}};
};

// The counterpart under OmitZero, where a zero record and a zero time are dropped as well. Just
// flagged remains in the default output, since its IsZero does not accept 0.
struct Zeros {
  Sub rec;
  Flagged flagged;
  Time t;
  std::optional<int> o;
  std::vector<int> v;
  std::optional<std::vector<int>> ov;
  double d = 0;
  static constexpr auto kFields =
      std::tuple{json::Field{"rec", &Zeros::rec, json::OmitZero},
                 json::Field{"flagged", &Zeros::flagged, json::OmitZero},
                 json::Field{"t", &Zeros::t, json::OmitZero},
                 json::Field{"o", &Zeros::o, json::OmitZero},
                 json::Field{"v", &Zeros::v, json::OmitZero},
                 json::Field{"ov", &Zeros::ov, json::OmitZero},
                 json::Field{"d", &Zeros::d, json::OmitZero}};
};

// No field has a mode, so each one is written even without content. Empty plain lists and maps
// come out as null; to get [] or {} the member must be an optional that holds an empty container.
struct Lists {
  std::vector<std::string> a;
  std::optional<std::vector<int>> b;
  std::map<std::string, int> m;
  std::optional<std::map<std::string, int>> om;
  std::map<int, std::string> im;
  std::optional<Sub> os;
  static constexpr auto kFields = std::tuple{
      json::Field{"a", &Lists::a},   json::Field{"b", &Lists::b},   json::Field{"m", &Lists::m},
      json::Field{"om", &Lists::om}, json::Field{"im", &Lists::im}, json::Field{"os", &Lists::os}};
};

// Covers signed and unsigned widths, so that limits can be written and read exactly and values one
// step outside them refused, such as 128 for i8 or -1 for u8.
struct Ints {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  static constexpr auto kFields =
      std::tuple{json::Field{"i8", &Ints::i8},   json::Field{"u8", &Ints::u8},
                 json::Field{"i16", &Ints::i16}, json::Field{"u32", &Ints::u32},
                 json::Field{"i64", &Ints::i64}, json::Field{"u64", &Ints::u64}};
};

// The two widths are formatted separately: 0.1f is written as 0.1, not as the longer digits it
// would show once widened to double.
struct Floats {
  double d = 0;
  float f = 0;
  static constexpr auto kFields =
      std::tuple{json::Field{"d", &Floats::d}, json::Field{"f", &Floats::f}};
};

// Byte vectors are written as base64 text instead of a number list: {1, 2, 3, 4} becomes
// "AQIDBA==". Reading takes that text or an array of numbers from 0 to 255.
struct Blob {
  std::vector<uint8_t> b;
  std::optional<std::vector<uint8_t>> ob;
  static constexpr auto kFields =
      std::tuple{json::Field{"b", &Blob::b}, json::Field{"ob", &Blob::ob, json::OmitEmpty}};
};

// Holds any JSON value without a declared shape; a default one is written as null.
struct Raw {
  boost::json::value v;
  static constexpr auto kFields = std::tuple{json::Field{"v", &Raw::v}};
};

// "Id" stands before "id": an exact "id" must still reach the second field.
struct Cased {
  std::string upper;
  std::string lower;
  std::string kind;
  static constexpr auto kFields =
      std::tuple{json::Field{"Id", &Cased::upper}, json::Field{"id", &Cased::lower},
                 json::Field{"kind", &Cased::kind}};
};

// kNone comes first and so has the value 0, which is what lets OmitEmpty drop it.
enum class Color { kNone, kRed, kBlue };

// The same type under two modes: at kNone, color is left out while trim is written as an empty
// string.
struct Paint {
  Color color = Color::kNone;
  Color trim = Color::kNone;
  static constexpr auto kFields = std::tuple{json::Field{"color", &Paint::color, json::OmitEmpty},
                                             json::Field{"trim", &Paint::trim, json::Always}};
};

// Reads an older key and clamps, but writes its fields as declared (json::EncodeRecord).
struct Level {
  int32_t level = 0;
  std::string kind;
  static constexpr auto kFields = std::tuple{json::Field{"level", &Level::level, json::OmitEmpty},
                                             json::Field{"kind", &Level::kind, json::Always}};
};

// The shape Level is read through. Having both kind keys as separate fields lets the choice
// between them wait until the whole object is read, so their order in the text does not matter.
struct LevelWire {
  int32_t level = 0;
  std::string kind, old_kind;
  static constexpr auto kFields =
      std::tuple{json::Field{"level", &LevelWire::level}, json::Field{"kind", &LevelWire::kind},
                 json::Field{"old_kind", &LevelWire::old_kind}};
};

}  // namespace

// The unnamed namespace is closed before this point because a template can be specialized only
// from a namespace that encloses its own, and the unnamed one does not enclose json.
template <>
struct json::JsonCodec<Level> {
  static void Encode(json::Encoder& e, const Level& v) { json::EncodeRecord(e, v); }
  static Status Decode(json::Decoder& d, Level& out) {
    // Starts from defaults, not from out. Unlike a plain record, a Level read onto an existing
    // value therefore loses fields whose keys are missing: level becomes 0 and kind empty.
    LevelWire w;
    // Returns before out is touched, so a failed read leaves the old Level whole.
    if (auto s = d.Into(w); !s) return s;
    // Limits the top end only: 250 becomes 100, while -5 stays -5.
    out.level = std::min(w.level, 100);
    // An empty kind counts as missing, so the older key is used for it too. When both are filled,
    // kind wins.
    out.kind = w.kind.empty() ? w.old_kind : w.kind;
    return {};
  }
};

template <>
struct json::JsonCodec<Color> {
  static void Encode(json::Encoder& e, Color c) {
    // kNone is written as an empty string, which Decode maps back to kNone, so the three colors
    // survive a round trip.
    e.String(c == Color::kRed ? "red" : c == Color::kBlue ? "blue" : "");
  }
  static Status Decode(json::Decoder& d, Color& out) {
    std::string word;
    if (auto s = d.Into(word); !s) return s;
    if (word == "red") {
      out = Color::kRed;
    } else if (word == "blue") {
      out = Color::kBlue;
    } else if (word.empty()) {
      out = Color::kNone;
    } else {
      // Words are compared exactly, so "Red" ends here like "green". The decoder adds the path of
      // the field; the code gives just what was found and the name of the wanted type.
      return Fail(d.TypeMismatch("string " + word, "color"));
    }
    return {};
  }
};

namespace {

// Decodes onto init, so a caller can pass old values and see which ones survive. It uses EXPECT
// because ASSERT returns without a value, which a function with a result cannot do; after a
// failure the caller still gets whatever init holds.
template <typename T>
T Decoded(std::string_view text, T init = {}) {
  auto s = json::Unmarshal(text, init);
  EXPECT_TRUE(s.has_value()) << text << ": " << ErrorOf(s).Message();
  return init;
}

// The path of the TypeError that decoding `text` as T fails with.
template <typename T>
std::string TypeErrorField(std::string_view text) {
  T out{};
  auto s = json::Unmarshal(text, out);
  // The results in angle brackets cannot be mistaken for one of the expected paths, and they show
  // in the failure output why no path was found.
  if (s) return "<no error>";
  const auto* te = errors::As<json::TypeError>(s.error());
  if (te == nullptr) return "<not a type error: " + s.error().Message() + ">";
  return te->field;
}

TEST(JsonTest, EncodesTheConventions) {
  Node full;
  full.id = "n1";
  full.ping_ms = 42;
  full.tags = std::vector<std::string>{"a", "b"};
  full.updated = Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000);
  full.sub = Sub{"s", 3};
  Node empty_tags;
  empty_tags.tags.emplace();

  Lists lists;
  lists.a = {"x"};
  lists.b.emplace();
  // Keys are written in byte order, so "Z" (0x5A) comes before "a" (0x61), and the key starting
  // with 0xC3 comes last.
  lists.m = {{"b", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"Z", 4}};
  lists.om.emplace();
  // Integer keys become strings and are sorted as such: "-1", "10", "9", although the map itself
  // holds them as -1, 9, 10.
  lists.im = {{10, "ten"}, {9, "nine"}, {-1, "neg"}};

  Zeros nonzero;
  nonzero.rec.n = 1;
  nonzero.flagged.x = 0;  // its own IsZero says 7 is zero, so 0 is written
  // A present optional is not zero even when its list is empty, so ov is written as [].
  nonzero.ov.emplace();
  nonzero.d = -0.0;  // Go: -0 is not the zero value
  Zeros flagged_zero;
  flagged_zero.flagged.x = 7;

  // Trailing zeros of the fraction are dropped, giving .12, while the single nanosecond below
  // needs all nine digits.
  Time t_nanos = Time::FromCivil(2024, 5, 1, 10, 0, 0, 120000000);
  Time t_one_ns = Time::FromCivil(1999, 12, 31, 23, 59, 59, 1);

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The float cases sit on both sides of the switch to exponents: 1e20 is written in full and 1e21
  // as 1e+21; 1e-6 is written as 0.000001 and 1e-7 keeps its exponent. Values JSON cannot express,
  // NaN and infinity, become null.
  const Case cases[] = {
      {"defaults", json::Marshal(Node{}), R"({"id":"","updated":"0001-01-01T00:00:00Z"})"},
      {"full node", json::Marshal(full),
       R"({"id":"n1","pingMs":42,"tags":["a","b"],"updated":"2024-05-01T10:00:00.5Z",)"
       R"("sub":{"name":"s","n":3}})"},
      {"present empty list under omitempty", json::Marshal(empty_tags),
       R"({"id":"","tags":[],"updated":"0001-01-01T00:00:00Z"})"},
      {"omitempty keeps records and times", json::Marshal(Empties{}),
       R"({"rec":{},"t":"0001-01-01T00:00:00Z"})"},
      {"omitempty of a present optional", json::Marshal(Empties{.o = 0}),
       R"({"o":0,"rec":{},"t":"0001-01-01T00:00:00Z"})"},
      {"omitzero drops zero values", json::Marshal(Zeros{}), R"({"flagged":{"x":0}})"},
      {"omitzero uses IsZero", json::Marshal(flagged_zero), R"({})"},
      {"omitzero keeps non-zero values", json::Marshal(nonzero),
       R"({"rec":{"n":1},"flagged":{"x":0},"ov":[],"d":-0})"},
      {"nil lists and maps", json::Marshal(Lists{}),
       R"({"a":null,"b":null,"m":null,"om":null,"im":null,"os":null})"},
      {"lists and sorted maps", json::Marshal(lists),
       "{\"a\":[\"x\"],\"b\":[],\"m\":{\"Z\":4,\"a\":2,\"b\":1,\"\xC3\xA9\":3},\"om\":{},"
       "\"im\":{\"-1\":\"neg\",\"10\":\"ten\",\"9\":\"nine\"},\"os\":null}"},
      {"time fraction", json::Marshal(t_nanos), R"("2024-05-01T10:00:00.12Z")"},
      {"time nanosecond", json::Marshal(t_one_ns), R"("1999-12-31T23:59:59.000000001Z")"},
      {"escaping",
       json::Marshal(
           std::string("<a&b>\xE2\x80\xA8\xE2\x80\xA9\x01\x1f\"\\\n\r\t\b\f\xff\xC3\xA9\x7f")),
       "\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\u0001\\u001f\\\"\\\\\\n\\r\\t\\b\\f\\ufffd\xC3\xA9"
       "\x7f\""},
      {"truncated sequence", json::Marshal(std::string("a\xE2\x82")), R"("a\ufffd\ufffd")"},
      {"integer limits",
       json::Marshal(Ints{-128, 255, -32768, 4294967295u, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<uint64_t>::max()}),
       R"({"i8":-128,"u8":255,"i16":-32768,"u32":4294967295,"i64":-9223372036854775808,)"
       R"("u64":18446744073709551615})"},
      {"floats",
       json::Marshal(std::vector<double>{1e21, 1e20, 1e-7, 1e-6, 123.456, 0.1, -2.5e-10, 1e100}),
       R"([1e+21,100000000000000000000,1e-7,0.000001,123.456,0.1,-2.5e-10,1e+100])"},
      {"float32", json::Marshal(Floats{0.1, 0.1f}), R"({"d":0.1,"f":0.1})"},
      {"float32 max", json::Marshal(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {"not a number", json::Marshal(std::vector<double>{NAN, INFINITY}), "[null,null]"},
      {"bytes", json::Marshal(Blob{{1, 2, 3, 4}, std::vector<uint8_t>{}}),
       R"({"b":"AQIDBA==","ob":""})"},
      {"bytes nil", json::Marshal(Blob{{0xfb, 0xff}, std::nullopt}), R"({"b":"+/8="})"},
      {"custom codec", json::Marshal(Paint{Color::kRed, Color::kNone}),
       R"({"color":"red","trim":""})"},
      {"custom codec omitempty", json::Marshal(Paint{}), R"({"trim":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonTest, MarshalIndentLayout) {
  Node n;
  n.id = "n1";
  n.tags.emplace();
  n.sub.name = "x";
  EXPECT_EQ(json::MarshalIndent(n, "", "  "),
            "{\n"
            "  \"id\": \"n1\",\n"
            "  \"tags\": [],\n"
            "  \"updated\": \"0001-01-01T00:00:00Z\",\n"
            "  \"sub\": {\n"
            "    \"name\": \"x\"\n"
            "  }\n"
            "}");
  Empties e;
  // The prefix starts each line after the first, followed by one indent per level, so a list
  // element gets ">" and two tabs. The empty record stays on one line as {}.
  e.v = {1, 2};
  EXPECT_EQ(json::MarshalIndent(e, ">", "\t"),
            "{\n>\t\"v\": [\n>\t\t1,\n>\t\t2\n>\t],\n>\t\"rec\": {},\n"
            ">\t\"t\": \"0001-01-01T00:00:00Z\"\n>}");
  // Indenting does not change the rule for lists: an empty plain vector is null, and one held by
  // an optional is [].
  EXPECT_EQ(json::MarshalIndent(std::vector<int>{}, "", "  "), "null");
  EXPECT_EQ(json::MarshalIndent(std::optional<std::vector<int>>(std::vector<int>{}), "", "  "),
            "[]");
}

TEST(JsonTest, DecodesOntoExistingValues) {
  // Each field gets a value other than its default, so a field that decoding wrongly resets would
  // show.
  Node base;
  base.id = "keep";
  base.ping_ms = 9;
  base.tags = std::vector<std::string>{"old"};
  base.updated = Time::FromCivil(2020, 1, 1);
  base.sub = Sub{"s", 1};

  // Missing keys keep their values; unknown keys are ignored, at any depth.
  Node n =
      Decoded<Node>(R"({"pingMs":5,"extra":{"deep":[1,{"x":null}]},"sub":{"n":2,"q":1}})", base);
  EXPECT_EQ(n.id, "keep");
  EXPECT_EQ(n.ping_ms, 5);
  EXPECT_EQ(n.sub.name, "s");
  EXPECT_EQ(n.sub.n, 2);

  // null leaves scalars, records and times alone and resets optionals.
  n = Decoded<Node>(R"({"id":null,"pingMs":null,"tags":null,"updated":null,"sub":null})", base);
  EXPECT_EQ(n.id, "keep");
  EXPECT_EQ(n.ping_ms, 9);
  EXPECT_FALSE(n.tags.has_value());
  EXPECT_EQ(n.updated, base.updated);
  EXPECT_EQ(n.sub.name, "s");

  // null empties lists and maps; a list is read into fresh elements.
  Lists l;
  l.a = {"x"};
  l.m = {{"k", 1}};
  l.os = Sub{"keep", 5};
  l = Decoded<Lists>(R"({"a":null,"m":null,"os":{"n":6}})", l);
  EXPECT_TRUE(l.a.empty());
  EXPECT_TRUE(l.m.empty());
  ASSERT_TRUE(l.os.has_value());
  EXPECT_EQ(l.os->name, "keep");  // a present optional is decoded onto, as Go does a pointer
  EXPECT_EQ(l.os->n, 6);
  l = Decoded<Lists>(R"({"b":[],"om":{},"im":{"7":"seven","-2":"x"}})");
  // An optional without a value does not equal an empty vector, so this also checks that [] makes
  // the list present. The same holds for om and {}.
  EXPECT_EQ(l.b, std::vector<int>{});
  EXPECT_EQ(l.om, (std::map<std::string, int>{}));
  EXPECT_EQ(l.im, (std::map<int, std::string>{{7, "seven"}, {-2, "x"}}));
  // Fresh elements: keys missing from the second entry do not come from the old list.
  auto nodes = Decoded<std::vector<Sub>>(R"([{"n":2}])", std::vector<Sub>{{"old", 1}});
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "");
}

TEST(JsonTest, MatchesKeys) {
  // Exact name first, even when a case-insensitive match comes earlier in field order.
  Cased c = Decoded<Cased>(R"({"id":"exact"})");
  EXPECT_EQ(c.lower, "exact");
  EXPECT_EQ(c.upper, "");
  // Otherwise the first field equal under case folding; the Kelvin sign folds to "k".
  c = Decoded<Cased>("{\"ID\":\"folded\",\"\xE2\x84\xAAIND\":\"kelvin\"}");
  EXPECT_EQ(c.upper, "folded");
  EXPECT_EQ(c.kind, "kelvin");
  // Mixed case on an ordinary record; the last of duplicate keys wins.
  Node n = Decoded<Node>(R"({"ID":"a","PiNgMs":3,"id":"b"})");
  EXPECT_EQ(n.id, "b");
  EXPECT_EQ(n.ping_ms, 3);
}

TEST(JsonTest, DecodesValues) {
  Ints i = Decoded<Ints>(
      R"({"i8":-128,"u8":255,"i16":32767,"u32":4294967295,"i64":-9223372036854775808,)"
      R"("u64":18446744073709551615})");
  EXPECT_EQ(i.i8, -128);
  EXPECT_EQ(i.u8, 255);
  EXPECT_EQ(i.u32, 4294967295u);
  EXPECT_EQ(i.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(i.u64, std::numeric_limits<uint64_t>::max());

  Floats f = Decoded<Floats>(R"({"d":7,"f":1.5e3})");
  EXPECT_EQ(f.d, 7.0);
  EXPECT_EQ(f.f, 1500.0f);
  // -0.0 == 0.0 is true, so the sign has to be tested by itself.
  EXPECT_TRUE(std::signbit(Decoded<double>("-0")));
  // Starting from 5 makes sure that the 0 comes from the text and not from a default.
  EXPECT_EQ(Decoded<int64_t>("-0", 5), 0);

  // The offset is applied on reading: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(Decoded<Time>(R"("2024-05-01T12:00:00.25+02:00")"),
            Time::FromCivil(2024, 5, 1, 10, 0, 0, 250000000));
  EXPECT_EQ(Decoded<Time>(R"("0001-01-01T00:00:00Z")"), Time());

  EXPECT_EQ(Decoded<Blob>(R"({"b":"AQIDBA==","ob":""})").b, (std::vector<uint8_t>{1, 2, 3, 4}));
  // An empty string gives a present, empty byte list, not an absent one.
  EXPECT_EQ(Decoded<Blob>(R"({"ob":""})").ob, std::vector<uint8_t>{});
  EXPECT_EQ(Decoded<Blob>(R"({"b":[1,255]})").b, (std::vector<uint8_t>{1, 255}));

  // Invalid UTF-8 and unpaired surrogate escapes read as U+FFFD, as Go does.
  EXPECT_EQ(Decoded<std::string>("\"a\xff"
                                 "b\""),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Decoded<std::string>(R"("\ud800x\udc00\ud83d\ude00")"),
            "\xEF\xBF\xBDx\xEF\xBF\xBD\xF0\x9F\x98\x80");
  EXPECT_EQ(Decoded<std::string>(R"("\\ud800")"), "\\ud800");  // an escaped backslash

  // null leaves trim at kRed. If it reached Color's Decode as an empty word, the result would be
  // kNone.
  Paint p = Decoded<Paint>(R"({"color":"blue","trim":null})", Paint{Color::kNone, Color::kRed});
  EXPECT_EQ(p.color, Color::kBlue);
  EXPECT_EQ(p.trim, Color::kRed);
}

TEST(JsonTest, RejectsWrongTypes) {
  struct Case {
    std::string field;  // path in the TypeError
    const char* want;
  };
  // Paths join record fields and map keys with dots and put list positions in brackets, as in
  // sub.n, m.k and tags[1]. A bad map key is reported on the map itself, and a wrong outermost
  // value has an empty path. Integers are judged by how they are written, so 1e3 is refused
  // although it is whole. Base64 must have its padding: "AQ" fails.
  const Case cases[] = {
      {TypeErrorField<Node>(R"({"pingMs":1,"id":5})"), "id"},
      {TypeErrorField<Node>(R"({"pingMs":"5"})"), "pingMs"},
      {TypeErrorField<Node>(R"({"pingMs":1.5})"), "pingMs"},
      {TypeErrorField<Node>(R"({"pingMs":1e3})"), "pingMs"},
      {TypeErrorField<Node>(R"({"tags":"a"})"), "tags"},
      {TypeErrorField<Node>(R"({"tags":["a",1]})"), "tags[1]"},
      {TypeErrorField<Node>(R"({"updated":"yesterday"})"), "updated"},
      {TypeErrorField<Node>(R"({"updated":0})"), "updated"},
      {TypeErrorField<Node>(R"({"sub":[]})"), "sub"},
      {TypeErrorField<Node>(R"({"sub":{"n":true}})"), "sub.n"},
      {TypeErrorField<Node>(R"([])"), ""},
      {TypeErrorField<Ints>(R"({"i8":128})"), "i8"},
      {TypeErrorField<Ints>(R"({"u8":-1})"), "u8"},
      {TypeErrorField<Ints>(R"({"u32":4294967296})"), "u32"},
      {TypeErrorField<Ints>(R"({"i64":9223372036854775808})"), "i64"},
      {TypeErrorField<Ints>(R"({"u64":18446744073709551616})"), "u64"},
      {TypeErrorField<Floats>(R"({"f":1e39})"), "f"},
      {TypeErrorField<Floats>(R"({"d":1e400})"), "d"},
      {TypeErrorField<Lists>(R"({"m":{"k":"v"}})"), "m.k"},
      {TypeErrorField<Lists>(R"({"im":{"x":"v"}})"), "im"},
      {TypeErrorField<Blob>(R"({"b":"AQ"})"), "b"},
      {TypeErrorField<Blob>(R"({"b":[256]})"), "b[0]"},
      {TypeErrorField<Paint>(R"({"color":"green"})"), "color"},
      {TypeErrorField<Paint>(R"({"color":1})"), "color"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field, c.want);

  // The message names the kind of JSON value found, the path and the C++ type wanted; for numbers
  // it also quotes the literal.
  Node n;
  auto s = json::Unmarshal(R"({"sub":{"n":"x"}})", n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(json: cannot decode string into field "sub.n" (int32))");
  s = json::Unmarshal(R"({"pingMs":1.5})", n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(json: cannot decode number 1.5 into field "pingMs" (int64))");
}

TEST(JsonTest, ReportsSyntaxErrorsWithOffsets) {
  struct Case {
    const char* text;
    // Zero-based position in the input bytes; for text that ends too early it equals the length,
    // as 6 for the text cut after the colon. In the last case the 0xFF counts as the one byte it
    // occupies, so the stray brace is at 11; counted after its replacement by three-byte U+FFFD,
    // it would be at 13.
    size_t offset;
  };
  const Case cases[] = {
      {R"({"id": x})", 7}, {R"({"id":"a"} x)", 11},     {R"([1,])", 3}, {"", 0},
      {R"({"id":)", 6},    {"{\"id\":\"a\xff\",}", 11},
  };
  for (const auto& c : cases) {
    Node n;
    auto s = json::Unmarshal(c.text, n);
    ASSERT_FALSE(s) << c.text;
    const auto* se = errors::As<json::SyntaxError>(s.error());
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->offset, c.offset) << c.text;
  }
  Node n;
  EXPECT_EQ(json::Unmarshal("  ", n).error().Message(),
            "json: unexpected end of JSON input at offset 2");
}

TEST(JsonTest, UnmarshalOneTakesOneValueAndOnlyWhiteSpaceAfterIt) {
  // Long strings with escapes arrive from the parser in parts; two in one document.
  std::string long_id, long_text;
  // long_id holds the escape as a backslash and an n, three bytes a round, and long_text the
  // decoded form, two bytes a round: 9000 bytes of text decode to 6000.
  for (int i = 0; i < 3000; ++i) {
    long_id += "a\\n";
    long_text += "a\n";
  }
  const std::string two_long = "{\"id\":\"" + long_id + "\",\"tags\":[\"" + long_id + "x\"]}";
  // The outer object is one level, so 31 brackets make 32 in all and 32 make 33. Node has no field
  // "x", so the limit also applies inside values that are ignored.
  const std::string depth32 = "{\"x\":" + std::string(31, '[') + std::string(31, ']') + "}";
  const std::string depth33 = "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "}";
  struct Case {
    std::string name, text;
    bool ok;
    std::string id;
  } cases[] = {
      {"white space around the value", " \n {\"id\":\"a\"} \t\r\n", true, "a"},
      {"trailing data", R"({"id":"a"} zz)", false, ""},
      {"a second value", R"({"id":"a"}{"id":"b"})", false, ""},
      {"a blank that JSON does not count as white space", "{\"id\":\"a\"}\f", false, ""},
      {"long strings in parts", two_long, true, long_text},
      {"32 levels", depth32, true, ""},
      {"33 levels", depth33, false, ""},
      {"empty", "", false, ""},
      {"blanks only", "  \t", false, ""},
      {"cut short", R"({"id":"a")", false, ""},
      {"not a record", "5", false, ""},
      {"invalid UTF-8 in a string", "{\"id\":\"a\xff\"}", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    // Stricter than Unmarshal about text: an invalid byte in a string fails here, while Unmarshal
    // reads it as U+FFFD.
    Status st = json::UnmarshalOne(c.text, n);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Message());
    if (c.ok) EXPECT_EQ(n.id, c.id);
    // Tied to the name in the table: if that case is renamed, this check silently stops running.
    if (c.name == "long strings in parts") {
      ASSERT_TRUE(n.tags.has_value());
      EXPECT_EQ(*n.tags, std::vector<std::string>{long_text + "x"});
    }
  }
}

TEST(JsonTest, RawValuesAndDom) {
  Raw r = Decoded<Raw>(R"({"v":{"b":1.5,"a":[true,null,"<x>",18446744073709551615,-3]}})");
  EXPECT_EQ(json::Marshal(r),
            R"({"v":{"b":1.5,"a":[true,null,"\u003cx\u003e",18446744073709551615,-3]}})");
  EXPECT_EQ(json::Marshal(Raw{}), R"({"v":null})");

  auto dom = json::Parse(R"({"id":7,"sub":{"name":"x","N":4}})");
  ASSERT_TRUE(dom) << dom.error().Message();
  Sub sub;
  // Part of a parsed document can be decoded by itself. The key "N" reaches the field n through
  // case folding, but the document keeps the key as it was written.
  ASSERT_TRUE(json::Decode(dom->as_object()["sub"], sub));
  EXPECT_EQ(sub.name, "x");
  EXPECT_EQ(sub.n, 4);
  EXPECT_EQ(json::MarshalIndent(*dom, "", " "),
            "{\n \"id\": 7,\n \"sub\": {\n  \"name\": \"x\",\n  \"N\": 4\n }\n}");
  EXPECT_FALSE(json::Parse("{"));
}

TEST(JsonTest, RoundTrips) {
  Node n;
  n.id = "\xE6\x97\xA5<\x01>";
  n.ping_ms = -1;
  n.tags = std::vector<std::string>{"", "\xE2\x80\xA8"};
  // One second past what a signed 32-bit count of seconds since 1970 can hold, with all nine
  // fraction digits in use.
  n.updated = Time::FromCivil(2038, 1, 19, 3, 14, 8, 123456789);
  n.sub = Sub{"s", std::numeric_limits<int32_t>::min()};
  std::string text = json::Marshal(n);
  Node back = Decoded<Node>(text);
  // Comparing the text written twice covers all fields at once, including those without a check of
  // their own.
  EXPECT_EQ(json::Marshal(back), text);
  EXPECT_EQ(back.updated, n.updated);
  EXPECT_EQ(json::Marshal(Decoded<Node>(json::MarshalIndent(n, "", "  "))), text);

  // Includes the smallest and largest positive doubles and 1/3, which has no short decimal form.
  // The comparison does not see the sign of -0.0, since it equals 0.0.
  std::vector<double> doubles = {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, -0.0, 1e21};
  EXPECT_EQ(Decoded<std::vector<double>>(json::Marshal(doubles)), doubles);
  // Long literals are rounded correctly, so what is written reads back to the same double.
  const double long_literal = 1111111111111111111111111111111111111111111111111111111111e-7;
  EXPECT_EQ(Decoded<double>("1111111111111111111111111111111111111111111111111111111111e-7"),
            long_literal);
}

TEST(JsonTest, CodecsCanReadTheirOwnWayAndWriteTheirFields) {
  // The first entry is clamped from 250 to 100 and takes its kind from the older key. The second
  // keeps "b" and drops its level of 0. The third is all defaults, yet still writes kind because
  // of its Always mode.
  auto levels = Decoded<std::vector<Level>>(
      R"([{"level":250,"old_kind":"a"},{"kind":"b","old_kind":"a"},{}])");
  EXPECT_EQ(json::Marshal(levels), R"([{"level":100,"kind":"a"},{"kind":"b"},{"kind":""}])");
  EXPECT_EQ(json::MarshalIndent(levels[1], "", "  "), "{\n  \"kind\": \"b\"\n}");
  // The path names old_kind, a field of LevelWire and not of Level, because the error comes from
  // the inner read.
  EXPECT_EQ(TypeErrorField<std::vector<Level>>(R"([{"old_kind":1}])"), "[0].old_kind");
}

}  // namespace
}  // namespace velto
