// Node running a PAC script through tests/pac/pac_runner.js with the standard PAC helpers: the
// decisions of FindProxyForURL for a list of calls, with a table of names for dnsResolve, and the
// script's calls of alert().
#pragma once

#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace velto::pac::testing {

struct NodeOutcome {
  bool ok = false;
  std::string error;  // node's output when the script did not run
  std::vector<std::string> decisions;
  std::vector<std::string> rules;
  std::vector<std::string> alerts;  // what the script passed to alert()
};

using Calls = std::vector<std::pair<std::string, std::string>>;  // url, host

inline NodeOutcome RunInNode(const std::string& script,
                             const std::map<std::string, std::string>& dns, const Calls& calls) {
  velto::testing::TempDir dir;
  velto::testing::WriteFile(dir / "script.pac", script);
  boost::json::object input;
  boost::json::object table;
  for (const auto& [name, addr] : dns) table[name] = addr;
  input["dns"] = table;
  boost::json::array list;
  for (const auto& [url, host] : calls)
    list.push_back(boost::json::array{url.c_str(), host.c_str()});
  input["calls"] = list;
  velto::testing::WriteFile(dir / "input.json", boost::json::serialize(input));
  const std::string runner = (velto::testing::SourceDir() / "tests/pac/pac_runner.js").native();
  const std::string cmd = "node '" + runner + "' '" + (dir / "script.pac").native() + "' '" +
                          (dir / "input.json").native() + "' 2>&1";
  NodeOutcome out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    out.error = "popen failed";
    return out;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.error = text;
    return out;
  }
  boost::json::value v = boost::json::parse(text);
  for (const auto& d : v.at("decisions").as_array()) {
    out.decisions.push_back(d.is_string() ? std::string(d.as_string()) : "<not a string>");
  }
  if (v.at("rules").is_array()) {
    for (const auto& r : v.at("rules").as_array()) out.rules.push_back(std::string(r.as_string()));
  }
  for (const auto& a : v.at("alerts").as_array()) out.alerts.push_back(std::string(a.as_string()));
  out.ok = true;
  return out;
}

}  // namespace velto::pac::testing
