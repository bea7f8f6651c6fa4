// A machine's account database of the test's own: a thread whose mount namespace is private and
// whose /etc is an overlay of the machine's, so that the account tools (groupadd, useradd,
// usermod, groupdel) and every lookup of users and groups (getgrnam, getgrouplist) see the
// test's changes while the machine's own /etc is never written. The shadow tools replace
// /etc/group by renaming a new file over it and leave lock and backup files beside it, so a bind
// mount of a single file cannot stand in for it; the overlay takes all of that.
//
//   Status st = RunWithPrivateEtc([&]() -> Status {
//     if (Status g = RunAccountTool({"groupadd", "--system", "velto"}); !g) return g;
//     ...   // threads and processes started here share the private /etc
//     return {};
//   });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velto::testing {

// Runs fn on a thread of its own with a private /etc (its changes live in a folder of its own
// and end with the thread). Processes fn starts must have ended when it returns. The error of
// the set-up (fn never runs then), else fn's.
Status RunWithPrivateEtc(const std::function<Status()>& fn);

// The same for a test body that reports through gtest's assertions: a failed set-up fails the
// test; without root the test is skipped.
void TestWithPrivateEtc(const std::function<void()>& body);

// Whether the calling thread's /etc is such an overlay.
bool InPrivateEtc();

// Runs an account tool from /usr/sbin (argv[0] without a folder) and waits; refused without
// running anything unless the calling thread's /etc is private.
Status RunAccountTool(std::vector<std::string> argv);

// The id of a group in the database the calling thread sees; -1 when there is none.
long GroupIDOf(const std::string& name);

}  // namespace velto::testing
