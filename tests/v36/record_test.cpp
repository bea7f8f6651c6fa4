#include "v36/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "v36/frames.h"

namespace velto::v36 {
namespace {

using testing::Frame;

using B = std::vector<uint8_t>;

Key TestKey(uint8_t seed = 1) {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + 3 * i);
  return k;
}

B Pattern(size_t n, uint8_t seed) {
  B b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Three records of different shapes and where each ends in the stream.
struct Stream {
  WireBuffer bytes;
  std::vector<Frame> frames;
  std::vector<size_t> ends;
};

Stream ThreeRecords() {
  RecordCipher tx(TestKey());
  Stream s;
  const Frame frames[] = {{CodeData, Pattern(100, 1)},
                          {CodeFIN, B{0, 0, 0, 0, 0, 0, 0, 1}},
                          {CodeData, Pattern(kMaxRecordPayload, 9)}};
  const size_t paddings[] = {10, 255, 0};
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(tx.SealInto(s.bytes, frames[i].code, frames[i].payload, B(paddings[i], 0xEE)));
    s.frames.push_back(frames[i]);
    s.ends.push_back(s.bytes.size());
  }
  return s;
}

// Drains every record `rx` can decode after feeding `input`.
void Drain(RecordCipher& rx, std::span<const uint8_t> input, std::vector<Frame>& out) {
  for (auto r = rx.FeedBorrowed(input); r; r = rx.FeedBorrowed({})) {
    out.push_back({r->code, {r->payload.begin(), r->payload.end()}});
  }
}

TEST(RecordCipher, SizesAndSealLimits) {
  RecordCipher tx(TestKey());
  WireBuffer out;
  ASSERT_TRUE(tx.SealInto(out, CodeData, {}, {}));
  EXPECT_EQ(out.size(), 36u);
  out.clear();
  ASSERT_TRUE(tx.SealInto(out, CodeData, B(16383), B(512)));
  EXPECT_EQ(out.size(), 16931u);
  EXPECT_EQ(tx.Counter(), 4u);

  struct Case {
    uint8_t code;
    size_t payload, padding;
  };
  for (Case c : {Case{CodeData, 0, 513}, Case{128, 0, 0}, Case{CodePing, 0, 256},
                 Case{CodeData, 16384, 0}}) {
    WireBuffer dst;
    Status s = tx.SealInto(dst, c.code, B(c.payload), B(c.padding));
    ASSERT_FALSE(s) << int(c.code) << " " << c.payload << " " << c.padding;
    EXPECT_TRUE(errors::Is(s.error(), ErrInvalidMessage));
    EXPECT_TRUE(dst.empty());
  }
  EXPECT_EQ(tx.Counter(), 4u);  // refusals use no counter
}

TEST(RecordCipher, WholeChunkedAndBytewiseFeedingAgree) {
  Stream s = ThreeRecords();

  // All at once: one record per call, the later ones from what is buffered.
  RecordCipher whole(TestKey());
  std::vector<Frame> got;
  auto first = whole.FeedBorrowed(s.bytes);
  ASSERT_TRUE(first);
  got.push_back({first->code, {first->payload.begin(), first->payload.end()}});
  for (int i = 0; i < 2; i++) {
    auto r = whole.FeedBorrowed({});
    ASSERT_TRUE(r) << i;
    got.push_back({r->code, {r->payload.begin(), r->payload.end()}});
  }
  EXPECT_EQ(got, s.frames);
  auto none = whole.FeedBorrowed({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrIncomplete));
  EXPECT_EQ(whole.BufferedLen(), 0u);
  EXPECT_EQ(whole.Counter(), 6u);

  // One byte at a time: each record comes out exactly after its last byte.
  RecordCipher bytewise(TestKey());
  got.clear();
  for (size_t i = 0; i < s.bytes.size(); i++) {
    const size_t before = got.size();
    Drain(bytewise, {&s.bytes[i], 1}, got);
    const bool is_end = std::find(s.ends.begin(), s.ends.end(), i + 1) != s.ends.end();
    ASSERT_EQ(got.size(), before + (is_end ? 1 : 0)) << "byte " << i;
    if (!is_end) {
      ASSERT_GT(bytewise.BufferedLen(), 0u);
    }
  }
  EXPECT_EQ(got, s.frames);
  EXPECT_EQ(bytewise.BufferedLen(), 0u);

  // Random cuts, including cuts inside headers and empty feeds.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    RecordCipher chunked(TestKey());
    got.clear();
    for (size_t at = 0; at < s.bytes.size();) {
      size_t n = std::min<size_t>(rng() % 9000, s.bytes.size() - at);
      Drain(chunked, {s.bytes.data() + at, n}, got);
      at += n;
    }
    ASSERT_EQ(got, s.frames) << "round " << round;
  }
}

TEST(RecordCipher, NextBufferedKeepsEveryLoanSinceTheLastFeed) {
  // The three records and all but 40 bytes of a fourth arrive in one read; the first record
  // either lies whole in it or began in the read before.
  Stream s = ThreeRecords();
  RecordCipher tx(TestKey());
  tx.SetCounterForTest(6);  // after the three
  const Frame fourth{CodeData, Pattern(3000, 5)};
  ASSERT_TRUE(tx.SealInto(s.bytes, fourth.code, fourth.payload, {}));
  const size_t cut = s.bytes.size() - 40;
  for (size_t first : {size_t{0}, size_t{60}}) {
    SCOPED_TRACE(first);
    RecordCipher rx(TestKey());
    if (first > 0) {
      auto early = rx.FeedBorrowed(std::span(s.bytes).first(first));
      ASSERT_FALSE(early);
      ASSERT_TRUE(errors::Is(early.error(), ErrIncomplete));
    }
    std::vector<Record> lent;
    auto r = rx.FeedBorrowed(std::span(s.bytes).subspan(first, cut - first));
    for (; r; r = rx.NextBuffered()) lent.push_back(*r);
    ASSERT_TRUE(errors::Is(r.error(), ErrIncomplete)) << r.error().Message();
    // Compared only now, after every record was taken, and after buffers of the size that held
    // them were taken from the pool and overwritten: a buffer given back early would be one.
    std::vector<bytepool::Buffer> others;
    for (int i = 0; i < 4; i++) {
      others.push_back(bytepool::V36Pool().Acquire(32768));
      std::memset(others.back().data(), 0, others.back().capacity());
    }
    ASSERT_EQ(lent.size(), 3u);
    std::vector<Frame> got;
    for (const Record& l : lent) got.push_back({l.code, {l.payload.begin(), l.payload.end()}});
    EXPECT_EQ(got, s.frames);
    EXPECT_EQ(rx.BufferedLen(), cut - s.ends[2]);
    // The tail is kept for the next read.
    auto next = rx.FeedBorrowed(std::span(s.bytes).subspan(cut));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ((Frame{next->code, {next->payload.begin(), next->payload.end()}}), fourth);
    EXPECT_EQ(rx.BufferedLen(), 0u);
    auto none = rx.NextBuffered();
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::Is(none.error(), ErrIncomplete));
  }
}

TEST(RecordCipher, BorrowedPayloadIsInsideTheCiphersBuffers) {
  Stream s = ThreeRecords();
  RecordCipher rx(TestKey());
  auto r = rx.FeedBorrowed(s.bytes);
  ASSERT_TRUE(r);
  // Not the caller's bytes: those stay as they were.
  EXPECT_FALSE(r->payload.data() >= s.bytes.data() &&
               r->payload.data() < s.bytes.data() + s.bytes.size());
  EXPECT_EQ(B(r->payload.begin(), r->payload.end()), s.frames[0].payload);
  EXPECT_EQ(rx.BufferedLen(), s.bytes.size() - s.ends[0]);
}

TEST(RecordCipher, OpenInputDecryptsInPlace) {
  Stream s = ThreeRecords();
  RecordCipher rx(TestKey());
  WireBuffer first(s.bytes.begin(), s.bytes.begin() + s.ends[0]);
  auto r = rx.OpenInput(first);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->payload.data(), first.data() + 20 + 10);
  EXPECT_EQ(B(r->payload.begin(), r->payload.end()), s.frames[0].payload);

  // Not while undecoded input waits, and not with bytes beyond the record.
  RecordCipher pending(TestKey());
  ASSERT_TRUE(pending.FeedBorrowed(s.bytes));
  WireBuffer second(s.bytes.begin() + s.ends[0], s.bytes.begin() + s.ends[1]);
  auto refused = pending.OpenInput(second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidMessage));
  EXPECT_FALSE(pending.Failed());

  WireBuffer with_tail(s.bytes.begin() + s.ends[0], s.bytes.begin() + s.ends[1] + 1);
  auto tail = rx.OpenInput(with_tail);
  ASSERT_FALSE(tail);
  EXPECT_TRUE(errors::Is(tail.error(), ErrInvalidMessage));

  // A short record is refused outright; it is never kept to be glued onto the next input.
  RecordCipher shorted(TestKey());
  WireBuffer cut(s.bytes.begin(), s.bytes.begin() + s.ends[0] - 1);
  auto short_r = shorted.OpenInput(cut);
  ASSERT_FALSE(short_r);
  EXPECT_TRUE(errors::Is(short_r.error(), ErrInvalidMessage));
  EXPECT_EQ(shorted.BufferedLen(), 0u);
}

// The construction sealed by OpenSSL's interface, as a second implementation to compare with.
B EvpSeal(const Key& key, const uint8_t nonce[12], const B& ad, const B& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  B out(plain.size() + 16);
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  if (!plain.empty()) {
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  }
  EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Short messages (headers, control records) and long ones take different implementations; both
// give the standard construction's bytes, open in place, and refuse a changed tag.
TEST(AEAD, ShortAndLongMessagesGiveTheSameConstruction) {
  const Key key = TestKey(9);
  AEAD seal(key), open(key);
  uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  for (size_t len : {0, 4, 114, 256, 257, 16383}) {
    for (size_t adlen : {0, 4, 516}) {
      const B plain = Pattern(len, 5), ad = Pattern(adlen, 11);
      B out(len + 16);
      seal.Seal(nonce, ad, plain, out.data());
      EXPECT_EQ(out, EvpSeal(key, nonce, ad, plain)) << len << " " << adlen;
      B wire = out;
      ASSERT_TRUE(open.Open(nonce, ad, wire, wire.data())) << len << " " << adlen;
      EXPECT_EQ(B(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(len)), plain);
      out.back() ^= 1;
      B scratch(len);
      EXPECT_FALSE(open.Open(nonce, ad, out, scratch.data())) << len << " " << adlen;
      nonce[8]++;
    }
  }
}

// A header sealed by hand, for headers no sealer would write.
B RawHeader(std::array<uint8_t, 4> h) {
  AEAD aead(TestKey());
  uint8_t nonce[12] = {};
  B out(20);
  aead.Seal(nonce, {}, h, out.data());
  return out;
}

TEST(RecordCipher, BadInputFailsTheCipherForGood) {
  struct Case {
    const char* name;
    B input;
    Error want;
  };
  Stream s = ThreeRecords();
  B tampered_padding(s.bytes.begin(), s.bytes.end());
  tampered_padding[25] ^= 1;  // inside the first record's padding
  B tampered_header(s.bytes.begin(), s.bytes.end());
  tampered_header[3] ^= 1;
  const Case cases[] = {
      {"data P=513", RawHeader({0x02, 0x01, 0, 0}), ErrInvalidMessage},
      {"control code 0", RawHeader({0x80, 0, 0, 0}), ErrInvalidMessage},
      {"L=16384", RawHeader({0, 0, 0x40, 0x00}), ErrInvalidMessage},
      {"padding altered", tampered_padding, ErrAuthFailed},
      {"header altered", tampered_header, ErrAuthFailed},
      {"flood", B(kMaxBufferedInput + 1, 0), ErrInvalidMessage},
  };
  for (const Case& c : cases) {
    RecordCipher rx(TestKey());
    auto r = rx.FeedBorrowed(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(rx.Failed()) << c.name;
    EXPECT_EQ(rx.BufferedLen(), 0u) << c.name;
    for (auto again : {rx.FeedBorrowed({}), rx.FeedBorrowed(s.bytes)}) {
      ASSERT_FALSE(again);
      EXPECT_TRUE(errors::Is(again.error(), ErrExhausted)) << c.name;
    }
    WireBuffer out;
    Status seal = rx.SealInto(out, CodeData, {}, {});
    ASSERT_FALSE(seal);
    EXPECT_TRUE(errors::Is(seal.error(), ErrExhausted)) << c.name;
  }

  // Exactly the limit of buffered input is still decoded.
  RecordCipher tx(TestKey()), rx(TestKey());
  WireBuffer many;
  while (many.size() + 16931 <= kMaxBufferedInput) {
    ASSERT_TRUE(tx.SealInto(many, CodeData, B(16383, 1), B(512, 2)));
  }
  const size_t records = many.size() / 16931;
  ASSERT_TRUE(tx.SealInto(many, CodeData, B(kMaxBufferedInput - many.size() - 36), {}));
  ASSERT_EQ(many.size(), kMaxBufferedInput);
  std::vector<Frame> got;
  Drain(rx, many, got);
  EXPECT_EQ(got.size(), records + 1);
}

TEST(RecordCipher, CounterLimit) {
  RecordCipher tx(TestKey());
  tx.SetCounterForTest(~uint64_t(0) - 3);  // 2^64 - 4: one record left
  WireBuffer out;
  ASSERT_TRUE(tx.SealInto(out, CodeData, {}, {}));
  Status s = tx.SealInto(out, CodeData, {}, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrExhausted));

  RecordCipher rx(TestKey());
  rx.SetCounterForTest(~uint64_t(0) - 1);
  auto r = rx.FeedBorrowed(out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrExhausted));
}

TEST(RecordCipher, CloseReturnsBuffersAndEndsTheCipher) {
  Stream s = ThreeRecords();
  RecordCipher rx(TestKey());
  ASSERT_FALSE(rx.FeedBorrowed(std::span(s.bytes).first(50)));  // a partial record
  EXPECT_EQ(rx.BufferedLen(), 50u);
  rx.Close();
  EXPECT_EQ(rx.BufferedLen(), 0u);
  auto r = rx.FeedBorrowed(std::span(s.bytes).subspan(50));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrExhausted));
}

}  // namespace
}  // namespace velto::v36
