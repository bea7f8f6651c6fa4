/*
 * Drives an ExchangeConn by hand on one thread: reads drain a fixed request, WriteSync feeds in
 * the response, and the Framed callback decides when that response is complete. StartRead runs
 * each read as a coroutine and polls the io_context, so a test can tell a finished read from a
 * waiting one. The first event to end the exchange settles Result, and later writes or closes
 * leave it alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "stream/stream.h"

namespace velto::stream {
namespace {

namespace asio = boost::asio;
using B = std::vector<uint8_t>;

// DNS-over-TCP framing: a 2-byte length, then the message.
Result<size_t> Framed(std::span<const uint8_t> b) {
  // Zero means more bytes are needed, here because the length itself has not fully arrived.
  if (b.size() < 2) return size_t{0};
  size_t want = 2 + (b[0] << 8 | b[1]);
  if (want == 2) return Fail(Error::New("empty message"));
  // Returns the message's size, not the buffer's: {0, 1, 'a', 'b'} gives 3 of 4, which exposes the
  // extra byte.
  return b.size() >= want ? want : 0;
}

// Starts a Read on the io_context; the result appears once it completes.
std::shared_ptr<std::optional<Result<size_t>>> StartRead(asio::io_context& io, ExchangeConn& c,
                                                         std::span<uint8_t> buf) {
  // Shared with the coroutine, which may finish long after this returns; c and the memory behind
  // buf are only borrowed and must outlive the read.
  auto out = std::make_shared<std::optional<Result<size_t>>>();
  asio::co_spawn(
      io,
      [&c, buf, out]() -> asio::awaitable<void> {
        *out = co_await c.Read(Context::Background(), buf);
      },
      asio::detached);
  // A poll that runs out of work leaves the context stopped, and without the restart the next poll
  // would run nothing.
  io.restart();
  io.poll();
  return out;
}

TEST(ExchangeConn, ReadsRequestThenWaitsForTheExchange) {
  asio::io_context io;
  B req(10, 'q');
  ExchangeConn c(req, Framed);
  uint8_t buf[4];
  std::vector<size_t> counts;
  for (int i = 0; i < 3; ++i) {
    auto r = StartRead(io, c, buf);
    ASSERT_TRUE(r->has_value() && **r);
    counts.push_back(***r);
    EXPECT_EQ(c.RequestSent(), i == 2);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2}));

  auto pending = StartRead(io, c, buf);
  EXPECT_FALSE(pending->has_value()) << "blocks until the exchange finishes";
  EXPECT_FALSE(c.Done().Done());
  // The prefix announces 3 bytes, so Framed wants 5 in all and the exchange stays open until the
  // next write.
  EXPECT_EQ(*c.WriteSync(B{0, 3, 'a'}), 3u);
  EXPECT_FALSE(c.Done().Done());
  EXPECT_EQ(*c.WriteSync(B{'b', 'c'}), 2u);
  EXPECT_TRUE(c.Done().Done());
  // The waiting read resumes through the io_context, so its result shows only after another poll.
  io.restart();
  io.poll();
  ASSERT_TRUE(pending->has_value());
  EXPECT_TRUE(errors::Is((*pending)->error(), ErrEOF));
  EXPECT_EQ(c.Result().first, (B{0, 3, 'a', 'b', 'c'}));
  EXPECT_FALSE(c.Result().second);

  // After a complete response: trailing bytes fail, an empty write does not; Close keeps it.
  EXPECT_TRUE(errors::Is(c.WriteSync(B{'x'}).error(), ErrExchangeResponseHasTrailingData));
  EXPECT_EQ(*c.WriteSync({}), 0u);
  c.Close();
  EXPECT_EQ(c.Result().first.size(), 5u);
  EXPECT_TRUE(errors::Is(c.WriteSync(B{'x'}).error(), ErrClosedConnection));
  auto after_close = StartRead(io, c, buf);
  EXPECT_TRUE(errors::Is((*after_close)->error(), ErrClosedConnection));
}

TEST(ExchangeConn, FinishesOnceWithTheFirstOutcome) {
  {
    ExchangeConn c({}, Framed);
    // An empty request counts as sent before any read.
    EXPECT_TRUE(c.RequestSent());
    EXPECT_TRUE(
        errors::Is(c.WriteSync(B{0, 1, 'a', 'b'}).error(), ErrExchangeResponseHasTrailingData));
    EXPECT_TRUE(errors::Is(c.Result().second, ErrExchangeResponseHasTrailingData));
    EXPECT_TRUE(c.Result().first.empty());
    EXPECT_TRUE(errors::Is(c.WriteSync(B{'z'}).error(), ErrExchangeResponseHasTrailingData));
  }
  {
    ExchangeConn c({}, Framed);
    // Half a length prefix, so CloseWrite finds the response unfinished.
    c.WriteSync(B{0});
    c.CloseWrite();
    Error e = c.Result().second;
    EXPECT_TRUE(errors::Is(e, ErrExchangeResponseIncomplete));
    EXPECT_TRUE(errors::Is(e, ErrUnexpectedEOF));
    EXPECT_EQ(e.Message(), "exchange response incomplete: unexpected EOF");
    c.Close();  // no effect: already finished
    EXPECT_TRUE(errors::Is(c.Result().second, ErrExchangeResponseIncomplete));
    // Close keeps the outcome but changes the error that later writes get.
    EXPECT_TRUE(errors::Is(c.WriteSync(B{1}).error(), ErrClosedConnection));
  }
  {
    ExchangeConn c({}, Framed);
    EXPECT_EQ(c.WriteSync(B{0, 0}).error().Message(), "empty message");
    EXPECT_EQ(c.Result().second.Message(), "empty message");
  }
  {
    asio::io_context io;
    ExchangeConn c({}, Framed);
    uint8_t buf[4];
    auto pending = StartRead(io, c, buf);
    EXPECT_FALSE(pending->has_value());
    c.Close();
    io.restart();
    io.poll();
    ASSERT_TRUE(pending->has_value());
    EXPECT_TRUE(errors::Is((*pending)->error(), ErrClosedConnection));
    EXPECT_TRUE(errors::Is(c.Result().second, ErrClosedConnection));
  }
}

}  // namespace
}  // namespace velto::stream
