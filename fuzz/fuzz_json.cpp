// Decodes arbitrary bytes into a record that uses every kind of field, then checks that what the
// encoder writes reads back to the same text.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace velto;

// Nested three ways in Record: as a list element, a map value and an optional. Unlike the other
// two fields, the list has no omit option.
struct Inner {
  std::string name;
  int32_t n = 0;
  std::vector<std::string> list;
  static constexpr auto kFields =
      std::tuple{json::Field{"name", &Inner::name, json::OmitEmpty},
                 json::Field{"n", &Inner::n, json::OmitEmpty}, json::Field{"list", &Inner::list}};
};

struct Record {
  std::string id;
  bool flag = false;
  int8_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  float single = 0;
  Time when;
  std::optional<std::vector<std::string>> tags;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  // JSON object keys are strings, so these integer keys have to become text on writing and numbers
  // again on reading.
  std::map<int32_t, std::string> by_number;
  std::optional<Inner> extra;
  std::vector<uint8_t> blob;
  boost::json::value raw;
  // Pairs each JSON key with its member. A member added to the record takes part in the round trip
  // only once it has an entry here.
  static constexpr auto kFields =
      std::tuple{json::Field{"id", &Record::id},
                 json::Field{"flag", &Record::flag, json::OmitEmpty},
                 json::Field{"small", &Record::small},
                 json::Field{"big", &Record::big, json::OmitEmpty},
                 json::Field{"ratio", &Record::ratio},
                 json::Field{"single", &Record::single},
                 json::Field{"when", &Record::when},
                 json::Field{"tags", &Record::tags, json::OmitEmpty},
                 json::Field{"items", &Record::items},
                 json::Field{"by_name", &Record::by_name, json::OmitEmpty},
                 json::Field{"by_number", &Record::by_number},
                 json::Field{"extra", &Record::extra, json::OmitZero},
                 json::Field{"blob", &Record::blob},
                 json::Field{"raw", &Record::raw}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Record r;
  // Input that does not fit the record still goes through the plain parser, whose result does not
  // matter: that call is only there to run.
  if (!json::Unmarshal(text, r)) {
    (void)json::Parse(text);
    return 0;
  }
  // This text, not the input, is the reference for the checks below, because different inputs can
  // give the same record: {"small":5} and { "small" : 5 } differ only in spacing. Comparing texts
  // also spares the record an equality operator.
  std::string out = json::Marshal(r);
  Record back;
  if (!json::Unmarshal(out, back)) std::abort();  // our own output must read back
  if (json::Marshal(back) != out) std::abort();   // and write the same text again
  // Indentation must change only the layout: the two-space form is read into a fresh record, and
  // its compact text has to equal the first one.
  std::string pretty = json::MarshalIndent(r, "", "  ");
  Record again;
  if (!json::Unmarshal(pretty, again) || json::Marshal(again) != out) std::abort();
  return 0;
}
