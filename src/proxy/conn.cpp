#include "proxy/conn.h"

#include <algorithm>
#include <cstring>

#include "base/asio_context.h"

namespace velto::proxy {

namespace asio = boost::asio;

BufferedReader::BufferedReader(std::shared_ptr<stream::Conn> conn, size_t size)
    : conn_(std::move(conn)), size_(size), buf_(size) {}

std::vector<uint8_t> BufferedReader::TakeBuffered() {
  std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(pos_),
                           buf_.begin() + static_cast<ptrdiff_t>(end_));
  std::vector<uint8_t>().swap(buf_);
  pos_ = end_ = 0;
  return out;
}

asio::awaitable<Status> BufferedReader::Fill(Context ctx) {
  if (pos_ == end_) pos_ = end_ = 0;
  if (buf_.empty()) buf_.resize(size_);
  Result<size_t> n = co_await conn_->Read(ctx, std::span(buf_).subspan(end_));
  if (!n) co_return Fail(n.error());
  if (*n == 0) co_return Fail(ErrEOF);
  end_ += *n;
  co_return Status{};
}

asio::awaitable<Result<uint8_t>> BufferedReader::Peek(Context ctx) {
  if (pos_ == end_) {
    Status st = co_await Fill(ctx);
    if (!st) co_return Fail(st.error());
  }
  co_return buf_[pos_];
}

asio::awaitable<Status> BufferedReader::ReadFull(Context ctx, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ == end_) {
      Status st = co_await Fill(ctx);
      if (!st) {
        if (got > 0 && errors::Is(st.error(), ErrEOF)) co_return Fail(ErrUnexpectedEOF);
        co_return st;
      }
    }
    size_t n = std::min(out.size() - got, end_ - pos_);
    std::memcpy(out.data() + got, buf_.data() + pos_, n);
    pos_ += n;
    got += n;
  }
  co_return Status{};
}

asio::awaitable<Status> BufferedReader::ReadLine(Context ctx, std::string& out, size_t max) {
  size_t taken = 0;
  while (taken < max) {
    if (pos_ == end_) {
      Status st = co_await Fill(ctx);
      if (!st) co_return st;
    }
    size_t avail = std::min(end_ - pos_, max - taken);
    const uint8_t* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', avail);
    size_t n = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - start) + 1 : avail;
    out.append(reinterpret_cast<const char*>(start), n);
    pos_ += n;
    taken += n;
    if (lf) break;
  }
  co_return Status{};
}

asio::awaitable<Result<size_t>> BufferedReader::Read(Context ctx, std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  if (pos_ < end_) {
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  co_return co_await conn_->Read(ctx, out);
}

namespace {

// HTTP's token characters (field names, chunk extension names and values).
bool IsTChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

int HexValue(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

void SkipBWS(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

size_t SkipToken(std::string_view s, size_t i) {
  while (i < s.size() && IsTChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// A quoted string starting at s[i] == '"'; the index past its closing quote, or npos.
size_t SkipQuoted(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size()) return std::string_view::npos;
      const unsigned char q = static_cast<unsigned char>(s[i]);
      if (q != '\t' && (q < 0x20 || q == 0x7f)) return std::string_view::npos;
    } else if (c != '\t' && (c < 0x20 || c == 0x7f)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), and nothing after.
bool ValidChunkExtensions(std::string_view s) {
  size_t i = 0;
  for (;;) {
    SkipBWS(s, i);
    if (i == s.size()) return s.empty();  // white space only counts before a ';'
    if (s[i] != ';') return false;
    ++i;
    SkipBWS(s, i);
    size_t name_end = SkipToken(s, i);
    if (name_end == i) return false;
    i = name_end;
    size_t after = i;
    SkipBWS(s, after);
    if (after < s.size() && s[after] == '=') {
      i = after + 1;
      SkipBWS(s, i);
      size_t value_end = i < s.size() && s[i] == '"' ? SkipQuoted(s, i) : SkipToken(s, i);
      if (value_end == std::string_view::npos || value_end == i) return false;
      i = value_end;
    }
    if (i == s.size()) return true;
  }
}

// field-name ":" field-value, the value of visible characters, blanks and bytes above 0x7f.
bool ValidTrailerField(std::string_view s) {
  size_t colon = SkipToken(s, 0);
  if (colon == 0 || colon == s.size() || s[colon] != ':') return false;
  for (size_t i = colon + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

// Sizes past 15 hex digits (about 10^18 bytes) are refused long before they could overflow.
constexpr size_t kMaxChunkSizeDigits = 15;

}  // namespace

// Only the strict grammar passes: a proxy that reads a body differently from its target lets a
// client hide a second request inside the first. Every line ends with CRLF, a size is hex digits
// (leading zeros aside, at most kMaxChunkSizeDigits) and then only extensions, and the data is
// followed by CRLF at once.
Result<size_t> BodyFramer::Take(std::span<const uint8_t> b) {
  if (done_) return size_t{0};
  if (kind_ == Kind::kUnlimited) return b.size();
  if (kind_ == Kind::kLength) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, b.size()));
    remaining_ -= n;
    if (remaining_ == 0) done_ = true;
    return n;
  }
  size_t i = 0;
  while (i < b.size() && !done_) {
    switch (state_) {
      case Chunk::kData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, b.size() - i));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd: {
        const char c = static_cast<char>(b[i++]);
        if (line_.empty() && c == '\r') {
          line_.push_back(c);
        } else if (line_ == "\r" && c == '\n') {
          line_.clear();
          state_ = Chunk::kSize;
        } else {
          return Fail(Error::New("malformed http chunk end"));
        }
        break;
      }
      case Chunk::kSize:
      case Chunk::kTrailer: {
        const char c = static_cast<char>(b[i++]);
        if (c != '\n') {
          if (line_.size() > kMaxChunkLine) return Fail(Error::New("http chunk line too long"));
          line_.push_back(c);
          break;
        }
        if (line_.empty() || line_.back() != '\r') {
          return Fail(Error::New("http chunk line without CRLF"));
        }
        line_.pop_back();
        std::string line = std::move(line_);
        line_.clear();
        if (state_ == Chunk::kTrailer) {
          if (line.empty()) {
            done_ = true;
          } else if (!ValidTrailerField(line)) {
            return Fail(Error::New("malformed http chunk trailer"));
          }
          break;
        }
        size_t digits = 0;
        while (digits < line.size() && HexValue(line[digits]) >= 0) ++digits;
        if (digits == 0) return Fail(Error::New("malformed http chunk size"));
        size_t first = 0;
        while (first + 1 < digits && line[first] == '0') ++first;
        if (digits - first > kMaxChunkSizeDigits) {
          return Fail(Error::New("http chunk size too large"));
        }
        if (!ValidChunkExtensions(std::string_view(line).substr(digits))) {
          return Fail(Error::New("malformed http chunk extension"));
        }
        uint64_t size = 0;
        for (size_t d = first; d < digits; ++d) {
          size = size * 16 + static_cast<uint64_t>(HexValue(line[d]));
        }
        if (size == 0) {
          state_ = Chunk::kTrailer;
        } else {
          remaining_ = size;
          state_ = Chunk::kData;
        }
        break;
      }
    }
  }
  return i;
}

PrefixedConn::PrefixedConn(std::shared_ptr<stream::Conn> conn, BufferedReader& reader,
                           std::vector<uint8_t> prefix, BodyFramer framer)
    : conn_(std::move(conn)),
      ready_(conn_->Readiness()),
      prefix_(std::move(prefix)),
      ahead_(reader.TakeBuffered()),
      framer_(std::move(framer)) {}

// Copies from `from` at pos; a used-up vector gives its memory back.
static size_t TakeFrom(std::vector<uint8_t>& from, size_t& pos, std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), from.size() - pos);
  std::memcpy(buf.data(), from.data() + pos, n);
  pos += n;
  if (pos == from.size()) {
    std::vector<uint8_t>().swap(from);
    pos = 0;
  }
  return n;
}

asio::awaitable<Result<size_t>> PrefixedConn::Read(Context ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (!prefix_.empty()) co_return TakeFrom(prefix_, prefix_pos_, buf);
  for (;;) {
    if (framer_.Done()) co_return Fail(ErrEOF);
    size_t n;
    if (!ahead_.empty()) {
      n = TakeFrom(ahead_, ahead_pos_, buf);
    } else {
      Result<size_t> r = co_await conn_->Read(ctx, buf);
      if (!r) co_return r;
      n = *r;
    }
    // Bytes past the body belong to a later request, which this session does not forward.
    Result<size_t> body = framer_.Take(std::span<const uint8_t>(buf.data(), n));
    if (!body) co_return Fail(body.error());
    if (*body > 0) co_return *body;
  }
}

Result<size_t> PrefixedConn::ReadNow(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!prefix_.empty()) return TakeFrom(prefix_, prefix_pos_, buf);
  for (;;) {
    if (framer_.Done()) return Fail(ErrEOF);
    size_t n;
    if (!ahead_.empty()) {
      n = TakeFrom(ahead_, ahead_pos_, buf);
    } else {
      Result<size_t> r = ready_->ReadNow(buf);
      if (!r || *r == 0) return r;
      n = *r;
    }
    Result<size_t> body = framer_.Take(std::span<const uint8_t>(buf.data(), n));
    if (!body) return Fail(body.error());
    if (*body > 0) return *body;
  }
}

asio::awaitable<Status> PrefixedConn::WaitReadable(Context ctx) {
  // Held bytes, and the end of a framed body, are there at once.
  if (!prefix_.empty() || !ahead_.empty() || framer_.Done()) co_return Status{};
  co_return co_await ready_->WaitReadable(ctx);
}

asio::awaitable<Result<size_t>> PrefixedConn::Write(Context ctx, std::span<const uint8_t> data) {
  co_return co_await conn_->Write(ctx, data);
}

asio::awaitable<Result<size_t>> PrefixedConn::WriteGathered(
    Context ctx, std::span<const std::span<const uint8_t>> parts) {
  co_return co_await conn_->WriteGathered(ctx, parts);
}

}  // namespace velto::proxy
