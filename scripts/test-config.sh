# The configuration scripts/test builds and scripts/build-cost measures, kept in one place so the
# measured build is the tested one. -g1 (line tables) is what sanitizer reports and backtraces
# need; full debug information costs about a fifth more compile time and triples object sizes.
VELTO_TEST_CMAKE_ARGS=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON -DVELTO_BENCH=OFF
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")
