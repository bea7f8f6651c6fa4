#include <algorithm>

#include "base/format.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/wire.h"

namespace velto::dnsmsg {

namespace {

// More pointers than a 255-byte name has labels cannot come from an honest compressor.
constexpr int kMaxPointers = 127;
// The smallest question (root name, type, class) and the smallest record (root name, type, class,
// TTL, length): header counts that would need more bytes than the message has are refused before
// anything is allocated for them.
constexpr size_t kMinQuestionSize = 5;
constexpr size_t kMinRecordSize = 11;

Error Malformed(std::string_view what) { return errors::Errorf("%w: %s", ErrMalformed, what); }
Error Truncated(std::string_view what) {
  return errors::Errorf("%w: truncated %s", ErrMalformed, what);
}

}  // namespace

Result<Name> ReadName(std::span<const uint8_t> msg, size_t off, size_t limit, size_t* next) {
  std::string wire;
  size_t pos = off;
  // Every pointer must point before the run of labels that it ends, so each jump lands strictly
  // earlier than the last one and the walk must end.
  size_t run_start = off;
  size_t in_place_end = 0;  // 0 until the first pointer or the final zero is seen
  int pointers = 0;
  while (true) {
    size_t bound = in_place_end == 0 ? limit : msg.size();
    if (pos >= bound) return Fail(Truncated("name"));
    uint8_t c = msg[pos];
    if (c == 0) {
      wire.push_back('\0');
      if (in_place_end == 0) in_place_end = pos + 1;
      break;
    }
    switch (c & 0xC0) {
      case 0x00: {
        if (pos + 1 + c > bound) return Fail(Truncated("label"));
        if (wire.size() + 1 + c + 1 > kMaxNameLength) {
          return Fail(Malformed("name longer than 255 bytes"));
        }
        wire.append(reinterpret_cast<const char*>(msg.data() + pos), 1 + c);
        pos += 1 + c;
        break;
      }
      case 0xC0: {
        if (pos + 2 > bound) return Fail(Truncated("compression pointer"));
        size_t target = ((c & 0x3F) << 8) | msg[pos + 1];
        if (target >= run_start) {
          return Fail(Malformed("compression pointer does not point backward"));
        }
        if (++pointers > kMaxPointers) return Fail(Malformed("too many compression pointers"));
        if (in_place_end == 0) in_place_end = pos + 2;
        run_start = target;
        pos = target;
        break;
      }
      default:
        return Fail(Malformed("reserved label type"));
    }
  }
  *next = in_place_end;
  return NameAccess::Make(std::move(wire));
}

uint16_t Header::Flags() const {
  uint16_t f = 0;
  if (response) f |= 0x8000;
  f |= static_cast<uint16_t>((opcode & 0xF) << 11);
  if (authoritative) f |= 0x0400;
  if (truncated) f |= 0x0200;
  if (recursion_desired) f |= 0x0100;
  if (recursion_available) f |= 0x0080;
  if (zero) f |= 0x0040;
  if (authentic_data) f |= 0x0020;
  if (checking_disabled) f |= 0x0010;
  f |= static_cast<uint16_t>(static_cast<uint16_t>(rcode) & 0xF);
  return f;
}

Header Header::FromWire(uint16_t id, uint16_t f) {
  Header h;
  h.id = id;
  h.response = f & 0x8000;
  h.opcode = static_cast<uint8_t>((f >> 11) & 0xF);
  h.authoritative = f & 0x0400;
  h.truncated = f & 0x0200;
  h.recursion_desired = f & 0x0100;
  h.recursion_available = f & 0x0080;
  h.zero = f & 0x0040;
  h.authentic_data = f & 0x0020;
  h.checking_disabled = f & 0x0010;
  h.rcode = static_cast<RCode>(f & 0xF);
  return h;
}

ResourceHeader ResourceHeader::EDNS0(uint16_t udp_size, bool dnssec_ok) {
  ResourceHeader h;
  h.type = Type::kOPT;
  h.cls = static_cast<Class>(udp_size);
  h.ttl = dnssec_ok ? 0x8000 : 0;
  return h;
}

std::string TypeString(Type t) {
  switch (t) {
    case Type::kA:
      return "A";
    case Type::kNS:
      return "NS";
    case Type::kCNAME:
      return "CNAME";
    case Type::kSOA:
      return "SOA";
    case Type::kPTR:
      return "PTR";
    case Type::kMX:
      return "MX";
    case Type::kTXT:
      return "TXT";
    case Type::kAAAA:
      return "AAAA";
    case Type::kSRV:
      return "SRV";
    case Type::kOPT:
      return "OPT";
    case Type::kSVCB:
      return "SVCB";
    case Type::kHTTPS:
      return "HTTPS";
    case Type::kANY:
      return "ANY";
  }
  return Sprintf("TYPE%d", static_cast<int>(t));
}

std::string RCodeString(RCode r) {
  switch (r) {
    case RCode::kSuccess:
      return "RCodeSuccess";
    case RCode::kFormatError:
      return "RCodeFormatError";
    case RCode::kServerFailure:
      return "RCodeServerFailure";
    case RCode::kNameError:
      return "RCodeNameError";
    case RCode::kNotImplemented:
      return "RCodeNotImplemented";
    case RCode::kRefused:
      return "RCodeRefused";
  }
  return Sprintf("%d", static_cast<int>(r));
}

namespace {

// The data of one record, which occupies msg[off, end).
Result<RData> ReadData(std::span<const uint8_t> msg, Type type, size_t off, size_t end) {
  size_t len = end - off;
  // A name that must fill the data up to `end`.
  auto name_to_end = [&](size_t at) -> Result<Name> {
    size_t next = 0;
    auto n = ReadName(msg, at, end, &next);
    if (!n) return n;
    if (next != end) return Fail(Malformed("record data longer than its content"));
    return n;
  };
  switch (type) {
    case Type::kA: {
      if (len != 4) return Fail(Malformed("A record data is not 4 bytes"));
      AData d;
      std::copy_n(msg.begin() + off, 4, d.addr.begin());
      return d;
    }
    case Type::kAAAA: {
      if (len != 16) return Fail(Malformed("AAAA record data is not 16 bytes"));
      AAAAData d;
      std::copy_n(msg.begin() + off, 16, d.addr.begin());
      return d;
    }
    case Type::kNS: {
      auto n = name_to_end(off);
      if (!n) return Fail(n.error());
      return NSData{std::move(*n)};
    }
    case Type::kCNAME: {
      auto n = name_to_end(off);
      if (!n) return Fail(n.error());
      return CNAMEData{std::move(*n)};
    }
    case Type::kPTR: {
      auto n = name_to_end(off);
      if (!n) return Fail(n.error());
      return PTRData{std::move(*n)};
    }
    case Type::kMX: {
      if (len < 2) return Fail(Truncated("MX record"));
      auto n = name_to_end(off + 2);
      if (!n) return Fail(n.error());
      return MXData{Get16(msg, off), std::move(*n)};
    }
    case Type::kSRV: {
      if (len < 6) return Fail(Truncated("SRV record"));
      auto n = name_to_end(off + 6);
      if (!n) return Fail(n.error());
      return SRVData{Get16(msg, off), Get16(msg, off + 2), Get16(msg, off + 4), std::move(*n)};
    }
    case Type::kTXT: {
      TXTData d;
      for (size_t p = off; p < end;) {
        size_t l = msg[p];
        if (p + 1 + l > end) return Fail(Truncated("TXT string"));
        d.texts.emplace_back(reinterpret_cast<const char*>(msg.data() + p + 1), l);
        p += 1 + l;
      }
      return d;
    }
    case Type::kSOA: {
      size_t p = 0;
      auto ns = ReadName(msg, off, end, &p);
      if (!ns) return Fail(ns.error());
      auto mbox = ReadName(msg, p, end, &p);
      if (!mbox) return Fail(mbox.error());
      if (end - p != 20) return Fail(Malformed("SOA record numbers are not 20 bytes"));
      return SOAData{std::move(*ns),    std::move(*mbox),   Get32(msg, p),     Get32(msg, p + 4),
                     Get32(msg, p + 8), Get32(msg, p + 12), Get32(msg, p + 16)};
    }
    case Type::kSVCB:
    case Type::kHTTPS: {
      if (len < 2) return Fail(Truncated("SVCB record"));
      SVCBData d;
      d.priority = Get16(msg, off);
      size_t p = 0;
      auto target = ReadName(msg, off + 2, end, &p);
      if (!target) return Fail(target.error());
      d.target = std::move(*target);
      while (p < end) {
        if (end - p < 4) return Fail(Truncated("SVCB parameter"));
        size_t l = Get16(msg, p + 2);
        if (end - p - 4 < l) return Fail(Truncated("SVCB parameter value"));
        d.params.push_back(
            {Get16(msg, p), std::vector<uint8_t>(msg.begin() + p + 4, msg.begin() + p + 4 + l)});
        p += 4 + l;
      }
      return d;
    }
    case Type::kOPT: {
      OPTData d;
      for (size_t p = off; p < end;) {
        if (end - p < 4) return Fail(Truncated("EDNS option"));
        size_t l = Get16(msg, p + 2);
        if (end - p - 4 < l) return Fail(Truncated("EDNS option data"));
        d.options.push_back(
            {Get16(msg, p), std::vector<uint8_t>(msg.begin() + p + 4, msg.begin() + p + 4 + l)});
        p += 4 + l;
      }
      return d;
    }
    case Type::kANY:
      break;
  }
  return UnknownData{std::vector<uint8_t>(msg.begin() + off, msg.begin() + end)};
}

}  // namespace

Result<Header> Parser::Start(std::span<const uint8_t> msg) {
  *this = Parser();
  if (msg.size() < kHeaderSize) return Fail(Truncated("header"));
  if (msg.size() > kMaxMessageSize) return Fail(Malformed("longer than 65535 bytes"));
  counts_ = {Get16(msg, 4), Get16(msg, 6), Get16(msg, 8), Get16(msg, 10)};
  size_t need =
      counts_.questions * kMinQuestionSize +
      (size_t{counts_.answers} + counts_.authorities + counts_.additionals) * kMinRecordSize;
  if (need > msg.size() - kHeaderSize) {
    return Fail(Malformed("record counts exceed the message length"));
  }
  msg_ = msg;
  off_ = kHeaderSize;
  section_ = Section::kQuestions;
  return Header::FromWire(Get16(msg, 0), Get16(msg, 2));
}

uint16_t Parser::CountOf(Section s) const {
  switch (s) {
    case Section::kQuestions:
      return counts_.questions;
    case Section::kAnswers:
      return counts_.answers;
    case Section::kAuthorities:
      return counts_.authorities;
    case Section::kAdditionals:
      return counts_.additionals;
    default:
      return 0;
  }
}

void Parser::Advance() {
  section_ = static_cast<Section>(static_cast<uint8_t>(section_) + 1);
  index_ = 0;
}

// Checks that `s` is the current section and that it has an entry left; at its end, moves on.
Status Parser::Enter(Section s) {
  if (section_ == Section::kNotStarted || section_ < s) return Fail(ErrNotStarted);
  if (section_ > s) return Fail(ErrSectionDone);
  if (index_ >= CountOf(s)) {
    Advance();
    return Fail(ErrSectionDone);
  }
  return {};
}

Result<Question> Parser::NextQuestion() {
  if (auto st = Enter(Section::kQuestions); !st) return Fail(st.error());
  size_t next = 0;
  auto name = ReadName(msg_, off_, msg_.size(), &next);
  if (!name) return Fail(name.error());
  if (msg_.size() - next < 4) return Fail(Truncated("question"));
  Question q{std::move(*name), static_cast<Type>(Get16(msg_, next)),
             static_cast<Class>(Get16(msg_, next + 2))};
  off_ = next + 4;
  ++index_;
  return q;
}

Status Parser::SkipQuestion() {
  auto q = NextQuestion();
  if (!q) return Fail(q.error());
  return {};
}

Result<std::vector<Question>> Parser::AllQuestions() {
  std::vector<Question> out;
  while (true) {
    auto q = NextQuestion();
    if (!q) {
      if (errors::Is(q.error(), ErrSectionDone)) return out;
      return Fail(q.error());
    }
    out.push_back(std::move(*q));
  }
}

Status Parser::SkipAllQuestions() {
  while (true) {
    auto st = SkipQuestion();
    if (!st) {
      if (errors::Is(st.error(), ErrSectionDone)) return {};
      return st;
    }
  }
}

Result<ResourceHeader> Parser::NextHeader(Section s) {
  if (s < Section::kAnswers || s > Section::kAdditionals) return Fail(ErrNotStarted);
  if (body_pending_ && section_ == s) {
    if (auto st = SkipBody(); !st) return Fail(st.error());
  }
  if (auto st = Enter(s); !st) return Fail(st.error());
  size_t next = 0;
  auto name = ReadName(msg_, off_, msg_.size(), &next);
  if (!name) return Fail(name.error());
  if (msg_.size() - next < 10) return Fail(Truncated("record header"));
  ResourceHeader h;
  h.name = std::move(*name);
  h.type = static_cast<Type>(Get16(msg_, next));
  h.cls = static_cast<Class>(Get16(msg_, next + 2));
  h.ttl = Get32(msg_, next + 4);
  h.length = Get16(msg_, next + 8);
  if (msg_.size() - next - 10 < h.length) return Fail(Truncated("record data"));
  body_off_ = next + 10;
  off_ = body_off_;
  pending_ = h;
  body_pending_ = true;
  return h;
}

Result<RData> Parser::Body() {
  if (!body_pending_) return Fail(ErrNotStarted);
  size_t end = body_off_ + pending_.length;
  auto d = ReadData(msg_, pending_.type, body_off_, end);
  if (!d) return d;
  body_pending_ = false;
  off_ = end;
  ++index_;
  return d;
}

Status Parser::SkipBody() {
  if (!body_pending_) return Fail(ErrNotStarted);
  body_pending_ = false;
  off_ = body_off_ + pending_.length;
  ++index_;
  return {};
}

Result<Resource> Parser::Next(Section s) {
  auto h = NextHeader(s);
  if (!h) return Fail(h.error());
  auto d = Body();
  if (!d) return Fail(d.error());
  return Resource{std::move(*h), std::move(*d)};
}

Status Parser::Skip(Section s) {
  auto h = NextHeader(s);
  if (!h) return Fail(h.error());
  return SkipBody();
}

Status Parser::SkipAll(Section s) {
  while (true) {
    auto st = Skip(s);
    if (!st) {
      if (errors::Is(st.error(), ErrSectionDone)) return {};
      return st;
    }
  }
}

Result<Message> Parse(std::span<const uint8_t> msg) {
  Parser p;
  Message m;
  auto h = p.Start(msg);
  if (!h) return Fail(h.error());
  m.header = *h;
  auto qs = p.AllQuestions();
  if (!qs) return Fail(qs.error());
  m.questions = std::move(*qs);
  for (auto [section, out] :
       {std::pair{Section::kAnswers, &m.answers}, std::pair{Section::kAuthorities, &m.authorities},
        std::pair{Section::kAdditionals, &m.additionals}}) {
    while (true) {
      auto r = p.Next(section);
      if (!r) {
        if (errors::Is(r.error(), ErrSectionDone)) break;
        return Fail(r.error());
      }
      out->push_back(std::move(*r));
    }
  }
  return m;
}

std::optional<uint16_t> MessageID(std::span<const uint8_t> msg) {
  if (msg.size() < 2) return std::nullopt;
  return Get16(msg, 0);
}

bool SetMessageID(std::span<uint8_t> msg, uint16_t id) {
  if (msg.size() < 2) return false;
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id);
  return true;
}

}  // namespace velto::dnsmsg
