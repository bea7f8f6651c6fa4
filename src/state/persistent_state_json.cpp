// The one instantiation of the state record's JSON codec (declared extern in persistent_state.h).
#include "base/json.h"
#include "state/persistent_state.h"

namespace velto::json {

template std::string Marshal(const state::PersistentState&);
template std::string MarshalIndent(const state::PersistentState&, std::string_view,
                                   std::string_view);
template Status Decode(const boost::json::value&, state::PersistentState&);
template Status Unmarshal(std::string_view, state::PersistentState&);

}  // namespace velto::json
