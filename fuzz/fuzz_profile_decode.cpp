// The profile editor's strict request decoder, which reads the body's first JSON value in one
// pass, must take exactly what the control API's first-value split followed by a decode of that
// value takes, and fill the record the same way: the input goes to the records of the content,
// metadata and selector routes, and any difference ends the run.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "control/api/api.h"
#include "control/api/records.h"
#include "control/server/handlers.h"
#include "state/profile_store.h"

using namespace velto;

namespace {

// The two-document form: the split's document, then the value's own.
template <typename T>
bool SplitThenDecode(std::string_view body, T& req) {
  std::string_view value;
  Error err;
  if (!unicode::ValidUTF8(body) || !state::ValidProfileJSONUnicode(body) ||
      control::api::detail::SplitFirstValue(body, value, err) !=
          control::api::detail::FirstValue::kOK) {
    return false;
  }
  // One value only: what follows it may be white space and nothing else.
  const size_t end = static_cast<size_t>(value.data() - body.data()) + value.size();
  if (body.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
  return json::Unmarshal(value, req).has_value();
}

template <typename T>
void Compare(std::string_view body) {
  T strict, split;
  const int status = control::server::strictProfileDecode(body, false, body.size(), strict);
  const bool taken = SplitThenDecode(body, split);
  if ((status == 0) != taken) std::abort();
  if (taken && json::Marshal(strict) != json::Marshal(split)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Compare<control::api::profileContentRequest>(body);
  Compare<control::api::profileUpdateMetadataRequest>(body);
  Compare<control::api::profileRequest>(body);
  return 0;
}
