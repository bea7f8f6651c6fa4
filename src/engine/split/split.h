// The split rule engine of the veltovpn transport: rule text and the three list compilers
// (compile.h), the domain and address matchers, the classifier and its decisions
// (classifier.h), the route hint store (route_hints.h), the DNS action of a decision
// (dns_action.h), the classifier builder of a runtime's settings (builder.h) and the fake-IP store
// with its daemon-wide owner (fakeip_store.h).
//
//   auto c = split::veltoVPNRuntimeSplitClassifierForSpec(&spec, old ? old->Hints : nullptr,
//                                                        clock);
//   if (!c) return Fail(c.error());          // the running classifier stays in place
//   split::Decision d = (*c)->ClassifyDomain("www.example.com");
//
// Everything compiled is immutable and read without locks; only the hint store has state.
#pragma once

#include "engine/split/builder.h"
#include "engine/split/classifier.h"
#include "engine/split/compile.h"
#include "engine/split/dns_action.h"
#include "engine/split/domain_matcher.h"
#include "engine/split/ip_matcher.h"
#include "engine/split/route_action.h"
#include "engine/split/fakeip_store.h"
#include "engine/split/route_hints.h"
#include "engine/split/rule_text.h"
