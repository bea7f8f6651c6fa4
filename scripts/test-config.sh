# The configuration scripts/test builds and scripts/build-cost measures, kept in one place so the
# measured build is the tested one.
# The tests build with clang 19 at -O0: on this tree a clean build costs about a third of what
# g++ 12 at -O1 costs with the same sanitizers, which on a two-core machine is the difference
# between about eleven minutes and half an hour, and the whole suite still runs in about a minute
# on eight cores. Line tables are all that sanitizer reports and backtraces need; full debug
# information costs about a fifth more compile time and triples object sizes. Release builds,
# benchmarks and ThreadSanitizer builds stay on g++ 12; without clang 19 the tests build with it
# too, at -O1.
if command -v clang++-19 >/dev/null 2>&1; then
  VELTO_TEST_CC=clang-19 VELTO_TEST_CXX=clang++-19 VELTO_TEST_FLAGS="-O0 -gline-tables-only"
  VELTO_TEST_PCH=ON
else
  VELTO_TEST_CC=cc VELTO_TEST_CXX=c++ VELTO_TEST_FLAGS="-O1 -g1" VELTO_TEST_PCH=OFF
fi
VELTO_TEST_CMAKE_ARGS=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_BENCH=OFF
  "-DCMAKE_C_COMPILER=$VELTO_TEST_CC" "-DCMAKE_CXX_COMPILER=$VELTO_TEST_CXX"
  "-DCMAKE_CXX_FLAGS_DEBUG=$VELTO_TEST_FLAGS" "-DVELTO_PCH=$VELTO_TEST_PCH")
