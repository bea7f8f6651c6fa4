// Small helpers shared by every test folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::testing {

// A fresh directory under the system's temporary folder, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The folder stays when this goes.
  void Keep() { keep_ = true; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// The source tree's root (for fixtures) and the build tree's root (for helper programs).
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

// The standard output of a shell command line (curl, for instance).
std::string CommandOutput(const std::string& cmd);

// "what: <text of errno>", for the support code's system calls.
Error SysError(std::string_view what);

}  // namespace velto::testing
