/*
 * Checks which bucket sizes a pool has, which requests it serves from them, and who may give a
 * buffer back. A request is rounded up to a bucket or, outside the pool's range, gets a heap block
 * of exactly its size. Each hand-out has its own release token, and the last two tests use tokens
 * after their hand-out has ended, first on one thread and then on eight.
 */
#include "bytepool/bytepool.h"

#include <gtest/gtest.h>

#include <thread>

namespace velto::bytepool {
namespace {

TEST(Pool, BucketLaddersOfTheCodecPools) {
  std::vector<size_t> payload = {144,   160,   176,   192,   208,   256,   320,   384,   448,  512,
                                 640,   768,   896,   1024,  1280,  1536,  1792,  2048,  2304, 2688,
                                 3072,  3200,  3456,  4096,  4864,  5376,  6144,  6528,  6784, 8192,
                                 10240, 12288, 14336, 16384, 18432, 20480, 24576, 28672, 32768};
  EXPECT_EQ(Pool::New(256, 32768)->sizes(), payload);
  std::vector<size_t> large = payload;
  // Raising the upper limit only adds steps at the top; the ladder up to 32768 stays the same.
  large.insert(large.end(), {40960, 49152, 57344, 65536, 81920, 98304, 114688, 131072});
  EXPECT_EQ(Pool::New(256, 131072)->sizes(), large);
  EXPECT_EQ(Pool::New(256, 32768)->min_request(), 129u);
  EXPECT_EQ(LegacyLargePool().sizes(), large);
  EXPECT_EQ(LegacyPayloadPool().sizes(), payload);
}

// Size is what was asked for and capacity is what the bucket holds: 129 gives size 129 in a
// 144-byte bucket. 128 lies below the smallest pooled request and 131073 above the largest bucket,
// so both come from the heap. Zero and negative requests give an empty buffer.
TEST(Pool, AcquireServesBucketsOrHeap) {
  Pool& large = LegacyLargePool();
  Pool& payload = LegacyPayloadPool();
  struct Case {
    Pool* pool;
    int64_t n;
    size_t size, capacity;
    bool pooled;
  };
  for (const Case& c : std::vector<Case>{{&large, 0, 0, 0, false},
                                         {&large, -1, 0, 0, false},
                                         {&large, 128, 128, 128, false},
                                         {&large, 129, 129, 144, true},
                                         {&large, 16385, 16385, 18432, true},
                                         {&large, 131072, 131072, 131072, true},
                                         {&large, 131073, 131073, 131073, false},
                                         {&payload, 32769, 32769, 32769, false}}) {
    Buffer b = c.pool->Acquire(c.n);
    EXPECT_EQ(b.size(), c.size) << c.n;
    EXPECT_EQ(b.capacity(), c.capacity) << c.n;
    EXPECT_EQ(b.pooled(), c.pooled) << c.n;
    // The capacity can be asked for without acquiring, and has to agree with what Acquire gave.
    EXPECT_EQ(c.pool->CapacityFor(c.n), c.capacity) << c.n;
  }
  EXPECT_TRUE(Pool::NewSizes({})->sizes().empty());
  EXPECT_FALSE(Pool::NewSizes({})->Acquire(500).pooled());
}

TEST(Pool, ReleaseTokenBelongsToOneHandOut) {
  // With a single bucket, all the requests for 1000 bytes compete for the same 1024-byte buffers,
  // which makes reuse visible by address.
  std::unique_ptr<Pool> pool = Pool::NewSizes({1024});
  Buffer a = pool->Acquire(1000);
  uint8_t* mem = a.data();
  a.data()[0] = 0x5A;
  ReleaseFunc stale = a.release_func();
  stale();
  stale();  // a second release of the same hand-out changes nothing

  Buffer b = pool->Acquire(1000);
  ASSERT_EQ(b.data(), mem) << "the released buffer is handed out again";
  EXPECT_EQ(b.data()[0], 0x5A) << "content is not cleared";
  // A late release from the first holder must not free the buffer under its new holder.
  stale();
  // The first handle is as stale as its token, since the token already ended that hand-out.
  a.Release();
  Buffer c = pool->Acquire(1000);
  // Had either late release freed the memory under b, this request could have been given the same
  // address.
  EXPECT_NE(c.data(), mem);
  b.Release();
  c.Release();
}

TEST(Pool, ConcurrentHandOutsNeverShareABuffer) {
  std::unique_ptr<Pool> pool = Pool::NewSizes({256});
  std::vector<std::thread> threads;
  std::atomic<bool> clash{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        Buffer b = pool->Acquire(200);
        ReleaseFunc again = b.release_func();
        // Each thread fills its buffer with its own number and reads it back; a different value
        // means that another thread was writing to the same memory.
        std::fill(b.data(), b.data() + 200, static_cast<uint8_t>(t));
        for (int k = 0; k < 200; ++k) {
          if (b.data()[k] != t) clash = true;
        }
        b.Release();
        // By now another thread may hold this buffer, and the token must not take it away.
        again();  // late duplicate release racing with other threads' acquires
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(clash);
}

}  // namespace
}  // namespace velto::bytepool
