// The reference for start-up benchmarks: a C++ program that prints one line and exits.
#include <cstdio>

int main() {
  std::puts("2.5.0-rc+26120801");
  return 0;
}
