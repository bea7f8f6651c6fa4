// Runs the argument wipe on its own arguments and prints its /proc/self/cmdline as it is then.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "cmd/velto/entry.h"

int main(int argc, char** argv) {
  velto::cmd::wipePasswordArguments(argc, argv);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fwrite(all.data(), 1, all.size(), stdout);
  return 0;
}
