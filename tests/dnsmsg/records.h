// Names and records for the DNS message tests.
#pragma once

#include <string_view>
#include <utility>

#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/name.h"

namespace velto::dnsmsg::records {

inline Name N(std::string_view text) { return *Name::Parse(text); }

inline Resource RR(std::string_view owner, Type t, uint32_t ttl, RData d) {
  return Resource{{N(owner), t, Class::kIN, ttl}, std::move(d)};
}

}  // namespace velto::dnsmsg::records
