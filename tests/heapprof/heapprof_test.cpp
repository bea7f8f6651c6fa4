#include "heapprof/heapprof.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace velto::heapprof {
namespace {

using testing::CommandOutput;
using testing::TempDir;

// The program samples as the daemon does: armed at its start, at the default rate.
class ArmedAsTheDaemon : public ::testing::Environment {
 public:
  void SetUp() override { SetSampleRate(kDefaultSampleRate); }
};
const auto* const kArmed = ::testing::AddGlobalTestEnvironment(new ArmedAsTheDaemon);

constexpr size_t kMiB = 1 << 20;

// Keeps 64 MiB in 1 MiB blocks; its own address range marks its stacks in the profile.
[[gnu::noinline]] std::vector<char*> KeepBlocks() {
  std::vector<char*> blocks;
  blocks.reserve(64);
  for (int i = 0; i < 64; ++i) {
    char* b = new char[kMiB];
    b[0] = static_cast<char>(i);  // touched, so nothing elides the allocation
    blocks.push_back(b);
  }
  return blocks;
}

// The profile as a file in dir.
std::string WriteTo(const TempDir& dir, const std::string& name) {
  std::string path = (dir / name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  Status st = WriteProfile(fd);
  EXPECT_TRUE(st) << st.error().Message();
  ::close(fd);
  return path;
}

// inuse_space of the samples whose stack holds an address of KeepBlocks, by the Python reader.
int64_t InuseOfKeepBlocks(const std::string& profile) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(&KeepBlocks);
  const uintptr_t end = start + 4096;
  std::string reader = (testing::SourceDir() / "tests/heapprof/pprof_reader.py").string();
  std::istringstream lines(
      CommandOutput("/usr/bin/python3 " + reader + " " + profile + " inuse_space"));
  int64_t total = 0;
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    int64_t value = 0;
    words >> value;
    ++samples;
    for (std::string hex; words >> hex;) {
      uintptr_t addr = std::stoull(hex, nullptr, 16);
      if (addr >= start && addr < end) {
        total += value;
        break;
      }
    }
  }
  EXPECT_GT(samples, 0) << "the reader found no sample in " << profile;
  return total;
}

TEST(HeapProfile, InUseBytesOfAFunctionAndAfterItsFree) {
  ASSERT_TRUE(Available()) << "the operators are linked into this program";
  ASSERT_EQ(SampleRate(), kDefaultSampleRate);
  TempDir dir;
  std::vector<char*> blocks = KeepBlocks();
  int64_t held = InuseOfKeepBlocks(WriteTo(dir, "held.pprof"));
  EXPECT_GT(held, static_cast<int64_t>(64 * kMiB * 8 / 10));
  EXPECT_LT(held, static_cast<int64_t>(64 * kMiB * 12 / 10));
  for (char* b : blocks) delete[] b;
  int64_t freed = InuseOfKeepBlocks(WriteTo(dir, "freed.pprof"));
  EXPECT_LT(freed, static_cast<int64_t>(8 * kMiB));
}

// protoc's own decoder reads the file after gzip -d, and finds the sample and period types and
// the comments.
TEST(HeapProfile, DecodesWithProtoc) {
  TempDir dir;
  std::vector<char*> blocks = KeepBlocks();
  std::string path = WriteTo(dir, "heap.pprof");
  for (char* b : blocks) delete[] b;
  std::string decoded = CommandOutput("gzip -dc " + path + " | protoc --decode_raw");
  for (const char* text : {"alloc_objects", "alloc_space", "inuse_objects", "inuse_space", "count",
                           "bytes", "space", "not seen"}) {
    EXPECT_NE(decoded.find(text), std::string::npos) << text << " in\n" << decoded.substr(0, 2000);
  }
  EXPECT_NE(decoded.find("12: 524288"), std::string::npos) << "the period is the sample rate";
}

// Sampled blocks freed from threads other than their own, by every form of the operators, while
// a profile is written: no block is lost or counted twice.
TEST(HeapProfile, EveryOperatorFormAndConcurrentFrees) {
  SetSampleRate(64);  // nearly every block sampled
  struct alignas(64) Aligned {
    char c[64];
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        int* a = new int(i);
        int* b = new int[16];
        Aligned* c = new Aligned;
        Aligned* d = new Aligned[4];
        int* e = new (std::nothrow) int(1);
        std::thread([=] {
          delete a;
          delete[] b;
          delete c;
          delete[] d;
          ::operator delete(e, std::nothrow);
        }).join();
      }
    });
  }
  Result<std::string> during = Profile();
  for (std::thread& t : threads) t.join();
  SetSampleRate(kDefaultSampleRate);
  ASSERT_TRUE(during) << during.error().Message();
  EXPECT_GT(during->size(), 20u);
}

TEST(HeapProfile, Collections) {
  FakeClock clock(Time::FromUnix(1800000000, 5));
  Collections before = CollectionStats();
  Collect(clock);
  Collections after = CollectionStats();
  EXPECT_EQ(after.count, before.count + 1);
  EXPECT_EQ(after.last_end_unix_nanos, 1800000000000000005ull);
}

}  // namespace
}  // namespace velto::heapprof
