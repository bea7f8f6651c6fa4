// Pause points for the crash tests: a test build can hold the daemon at an exact step of its DNS
// lock-down or its recovery, so that the test kills it there (SIGKILL) or lets it go on. No
// outside observer can time such a step, so the process says itself where it is.
//
//   TestPoint(testpoint::kDNSApplied);   // nothing, unless armed for this name
//
// Only a build configured with VELTO_TEST_POINTS has them (a Debug or RelWithDebInfo build with
// tests; never a Release build). There TestPoint reads VELTO_TEST_PAUSE_AT (the point's name) and
// VELTO_TEST_PAUSE_FD (a descriptor open for reading and writing) once; at the named point it
// writes the name and a line feed to the descriptor and blocks until it reads one byte. Without
// the option TestPoint's body is empty and the environment is never read.
//
// Threads: any; a point reached on two threads at once pauses each in turn.
#pragma once

#include <string>
#include <string_view>

namespace velto {

namespace testpoint {
// The network plan applied and its snapshot written, before the DNS lock-down's apply.
inline constexpr std::string_view kNetworkApplied = "network-applied";
// The lock-down's take-over of the shared record published, before the backend's Apply.
inline constexpr std::string_view kDNSTakeoverPublished = "dns-takeover-published";
// After the backend's Apply, before the applied values are recorded.
inline constexpr std::string_view kDNSApplied = "dns-applied";
// After the applied values' publish: connected.
inline constexpr std::string_view kDNSRecorded = "dns-recorded";
// A recorded link's restore: after the "restoring" publish, before the backend's Restore.
inline constexpr std::string_view kDNSRestoring = "dns-restoring";
// The final cleanup: after its first publish, before the sources and the record are retired.
inline constexpr std::string_view kDNSCleanup = "dns-cleanup";
// The daemon's start-up packet repair, before it calls the repair.
inline constexpr std::string_view kStartupPacketRepair = "startup-packet-repair";
}  // namespace testpoint

// Does nothing in a build without the option.
void TestPoint(std::string_view name);
// The armed point's name, or "" (none armed, or a build without the option).
std::string ArmedTestPoint();

}  // namespace velto
