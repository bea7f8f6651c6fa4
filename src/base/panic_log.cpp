// Kept in a file of its own: the stack-trace headers are large and only this file needs them.
#ifndef BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_LINK
#endif
#include "base/panic_log.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>

namespace velto {

std::string panicLogText(std::string message) {
  std::ostringstream trace;
  // Frame 0 is this function; the trace starts at its caller.
  trace << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  std::string text = trace.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return std::move(message) + "\n" + text;
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace velto
