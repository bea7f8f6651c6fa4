#include <unistd.h>

#include <cstdio>

#include "cmd/velto/entry.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_MAIN_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VELTO_MAIN_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VELTO_MAIN_ASAN)
#define VELTO_MAIN_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VELTO_MAIN_TSAN)
#define VELTO_MAIN_TSAN 1
#endif
#ifdef VELTO_MAIN_ASAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  const int code = velto::cmd::Main(argc, argv);
#ifdef VELTO_MAIN_TSAN
  return code;
#else
  // Everything Main owned is gone by now; what is left are the program's static objects (error
  // values, tables, library state), whose destructors would touch pages all over the binary only
  // to free memory the exit frees anyway: about a tenth of a short command's time. The output
  // (stdio's: the program links no standard streams) is flushed and the process ends without them.
  // Under AddressSanitizer the leak check that the normal exit would run comes first.
  std::fflush(nullptr);
#ifdef VELTO_MAIN_ASAN
  __lsan_do_leak_check();
#endif
  ::_exit(code);
#endif
}
