// Fixtures and golden files of the output tests, beside the tests in testdata/ and golden/.
// VELTO_UPDATE_GOLDEN=1 rewrites a golden file from the output instead of comparing (review the
// diff before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace velto::app::golden {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string testdata(const std::string& name) {
  return readFile(velto::testing::SourceDir().string() + "/tests/app/testdata/" + name);
}

inline void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = velto::testing::SourceDir().string() + "/tests/app/golden/" + name;
  if (const char* u = std::getenv("VELTO_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, readFile(path)) << "golden " << name;
}

}  // namespace velto::app::golden
