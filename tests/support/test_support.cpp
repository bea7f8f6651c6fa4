/*
 * Wraps the file system, the environment, the shell and errno for test code. Failures surface in
 * different ways: TempDir, ReadFile and WriteFile throw when they cannot create or open their
 * target, CommandOutput returns what it collected, and SysError hands back an Error.
 */
#include "support/test_support.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/format.h"

namespace velto::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
  // mkdtemp fills in the six X's in place, so it needs a mutable string, and path_ is taken only
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  // With ec a failed removal is reported there instead of thrown, since an exception leaving a
  // destructor would terminate the test program.
  std::filesystem::remove_all(path_, ec);
}

// A variable that is set but empty counts as unset and gives the compiled-in fallback.
static std::filesystem::path EnvPath(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

std::filesystem::path SourceDir() { return EnvPath("VELTO_SOURCE_DIR", VELTO_TEST_SOURCE_DIR); }
std::filesystem::path BinaryDir() { return EnvPath("VELTO_BINARY_DIR", VELTO_TEST_BINARY_DIR); }

std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << data;
}

// Reads errno at the moment of the call, so call it directly after the failed system call, before
// another one can overwrite the value.
Error SysError(std::string_view what) {
  return errors::Errorf("%s: %s", what, std::string(std::strerror(errno)));
}

}  // namespace velto::testing
