/*
 * Decodes DNS messages from wire bytes. ReadNameInto is the base: it follows compression pointers
 * and gives an uncompressed name to the readers of questions, record headers and record data.
 * Parser walks a message forward, keeping its section, the index within that section and a byte
 * offset. A record takes two steps, its header and then its body read or skipped, and the index
 * moves when the second step succeeds. Parse drives the private steps itself to fill a whole
 * Message, while the public calls let a caller skip entries or stop early.
 */
#include <algorithm>
#include <cstring>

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
  Name n;
  if (Status st = ReadNameInto(msg, off, limit, next, n); !st) return Fail(st.error());
  return n;
}

// `limit` bounds the bytes read in place; after the first pointer the whole message is open, since
// a name inside record data may refer to earlier sections. `*next` and `out` are written on
// success alone. Example: "example.com" lies at 12 and offset 40 holds 3 `www` C0 0C. The runs are
// {40, 4} and {12, 12}, `out` gets 16 + 1 = 17 bytes and `*next` is 46, just past the pointer.
Status ReadNameInto(std::span<const uint8_t> msg, size_t off, size_t limit, size_t* next,
                    Name& out) {
  // The walk checks every label and notes the runs of labels between jumps; once the whole name
  // is checked, the runs are copied straight into the name. The checks keep it within 255 bytes.
  struct Run {
    size_t at, len;
  };
  // Each accepted pointer notes one run and the final zero notes one more, so 127 pointers need
  // 128 slots. The pointer count is tested before the run is stored, which keeps nruns inside the
  // array.
  Run runs[kMaxPointers + 1];
  size_t nruns = 0;
  size_t len = 0;  // bytes of the runs noted so far
  size_t pos = off;
  size_t run = off;  // where the labels not yet noted begin
  // Every pointer must point before the run of labels that it ends, so each jump lands strictly
  // earlier than the last one and the walk must end.
  size_t run_start = off;
  size_t in_place_end = 0;  // 0 until the first pointer or the final zero is seen
  int pointers = 0;
  const uint8_t* const m = msg.data();
  while (true) {
    size_t bound = in_place_end == 0 ? limit : msg.size();
    if (pos >= bound) return Fail(Truncated("name"));
    uint8_t c = m[pos];
    if (c == 0) {
      // The zero byte is left out of the run; one is written after all the runs are copied.
      runs[nruns++] = {run, pos - run};
      len += pos - run;
      if (in_place_end == 0) in_place_end = pos + 1;
      break;
    }
    switch (c & 0xC0) {
      case 0x00: {
        if (pos + 1 + c > bound) return Fail(Truncated("label"));
        // len counts the runs noted; pos - run what is checked since.
        if (len + (pos - run) + 1 + c + 1 > kMaxNameLength) {
          // The sum covers this label's length byte and the final zero: with 250 bytes so far, a
          // 3-byte label makes 250 + 1 + 3 + 1 = 255 and passes, a 4-byte one fails.
          return Fail(Malformed("name longer than 255 bytes"));
        }
        pos += 1 + size_t(c);
        break;
      }
      case 0xC0: {
        if (pos + 2 > bound) return Fail(Truncated("compression pointer"));
        // The offset is 14 bits wide, with the high six in the first byte: C1 0C gives 0x10C, or
        // 268.
        size_t target = ((c & 0x3F) << 8) | m[pos + 1];
        // Equality is refused too: a pointer back to the start of its own run would read the same
        // labels again without end.
        if (target >= run_start) {
          return Fail(Malformed("compression pointer does not point backward"));
        }
        if (++pointers > kMaxPointers) return Fail(Malformed("too many compression pointers"));
        // Later pointers lie elsewhere in the message, so the first one alone decides where the
        // caller resumes.
        if (in_place_end == 0) in_place_end = pos + 2;
        // The run is empty when a pointer leads straight to another pointer; it then adds nothing
        // to the name.
        runs[nruns++] = {run, pos - run};
        len += pos - run;
        run_start = target;
        pos = target;
        run = target;
        break;
      }
      default:
        return Fail(Malformed("reserved label type"));
    }
  }
  *next = in_place_end;
  // Preparing `out` this late means a walk that fails leaves the caller's name as it was.
  char* w = NameAccess::Prepare(out, len + 1);
  for (size_t i = 0; i < nruns; ++i) {
    std::memcpy(w, m + runs[i].at, runs[i].len);
    w += runs[i].len;
  }
  *w = '\0';
  return {};
}

// Packs the second 16-bit word of the header; the ID is not part of it. A response with recursion
// desired and available and RCODE 3 gives 0x8000 + 0x0100 + 0x0080 + 3 = 0x8183.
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
  // The header has four bits for the RCODE, so higher bits are dropped: 16 is packed as 0.
  f |= static_cast<uint16_t>(static_cast<uint16_t>(rcode) & 0xF);
  return f;
}

// The inverse of Flags: each of the 16 bits lands in a field, so Flags() on the result gives `f`
// back. A new field must be added to both.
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

// An OPT record reuses the fixed fields: the class holds the UDP payload size and the TTL holds
// extended RCODE, version and flags. 0x8000 is the DO bit, with extended RCODE and version both 0.
// The name stays the root, as EDNS requires.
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
  // Types are cast straight from the wire, so values without a case are normal input: 99 gives
  // "TYPE99".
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
  // Codes without a case print as the bare number: 9 gives "9".
  return Sprintf("%d", static_cast<int>(r));
}

namespace {

// The data of one record, which occupies msg[off, end), read into out (which may be left
// changed on failure). Names are read straight into the record.
Status ReadData(std::span<const uint8_t> msg, Type type, size_t off, size_t end, RData& out) {
  // The caller passes an `end` that readHeader has checked against the message, so this cannot
  // wrap and bytes before `end` can be read.
  size_t len = end - off;
  // A name that must fill the data up to `end`.
  auto name_to_end = [&](size_t at, Name& n) -> Status {
    size_t next = 0;
    // With `end` as the limit, the part of the name stored in place must stay within this record's
    // data, though a pointer may lead out of it.
    if (Status st = ReadNameInto(msg, at, end, &next, n); !st) return st;
    if (next != end) return Fail(Malformed("record data longer than its content"));
    return {};
  };
  switch (type) {
    case Type::kA: {
      if (len != 4) return Fail(Malformed("A record data is not 4 bytes"));
      std::copy_n(msg.begin() + off, 4, out.emplace<AData>().addr.begin());
      return {};
    }
    case Type::kAAAA: {
      if (len != 16) return Fail(Malformed("AAAA record data is not 16 bytes"));
      std::copy_n(msg.begin() + off, 16, out.emplace<AAAAData>().addr.begin());
      return {};
    }
    case Type::kNS:
      return name_to_end(off, out.emplace<NSData>().ns);
    case Type::kCNAME:
      return name_to_end(off, out.emplace<CNAMEData>().target);
    case Type::kPTR:
      return name_to_end(off, out.emplace<PTRData>().ptr);
    case Type::kMX: {
      // This covers just the preference. Data of exactly 2 bytes gets past it and then fails in
      // name_to_end, which finds no name before `end`.
      if (len < 2) return Fail(Truncated("MX record"));
      MXData& d = out.emplace<MXData>();
      d.preference = Get16(msg, off);
      return name_to_end(off + 2, d.exchange);
    }
    case Type::kSRV: {
      if (len < 6) return Fail(Truncated("SRV record"));
      SRVData& d = out.emplace<SRVData>();
      d.priority = Get16(msg, off);
      d.weight = Get16(msg, off + 2);
      d.port = Get16(msg, off + 4);
      return name_to_end(off + 6, d.target);
    }
    case Type::kTXT: {
      TXTData& d = out.emplace<TXTData>();
      // Each string is a length byte and its bytes: 02 `hi` 00 gives "hi" and "". Empty data gives
      // an empty list.
      for (size_t p = off; p < end;) {
        size_t l = msg[p];
        if (p + 1 + l > end) return Fail(Truncated("TXT string"));
        d.texts.emplace_back(reinterpret_cast<const char*>(msg.data() + p + 1), l);
        p += 1 + l;
      }
      return {};
    }
    case Type::kSOA: {
      SOAData& d = out.emplace<SOAData>();
      size_t p = 0;
      if (Status st = ReadNameInto(msg, off, end, &p, d.ns); !st) return st;
      // `p` goes in by value and comes back as the end of the second name, so the numbers start
      // there.
      if (Status st = ReadNameInto(msg, p, end, &p, d.mbox); !st) return st;
      // Five 32-bit numbers must fill the rest exactly. Both names ended at or before `end`, so
      // the subtraction cannot wrap.
      if (end - p != 20) return Fail(Malformed("SOA record numbers are not 20 bytes"));
      d.serial = Get32(msg, p);
      d.refresh = Get32(msg, p + 4);
      d.retry = Get32(msg, p + 8);
      d.expire = Get32(msg, p + 12);
      d.min_ttl = Get32(msg, p + 16);
      return {};
    }
    case Type::kSVCB:
    case Type::kHTTPS: {
      if (len < 2) return Fail(Truncated("SVCB record"));
      SVCBData& d = out.emplace<SVCBData>();
      d.priority = Get16(msg, off);
      size_t p = 0;
      if (Status st = ReadNameInto(msg, off + 2, end, &p, d.target); !st) return st;
      // Each parameter is a 16-bit key, a 16-bit length and the value, stored in wire order. No
      // parameters at all is valid here.
      while (p < end) {
        if (end - p < 4) return Fail(Truncated("SVCB parameter"));
        size_t l = Get16(msg, p + 2);
        // The check for 4 bytes comes first because without it end - p - 4 could wrap to a huge
        // value and let a bad length through.
        if (end - p - 4 < l) return Fail(Truncated("SVCB parameter value"));
        d.params.push_back(
            {Get16(msg, p), std::vector<uint8_t>(msg.begin() + p + 4, msg.begin() + p + 4 + l)});
        p += 4 + l;
      }
      return {};
    }
    case Type::kOPT: {
      OPTData& d = out.emplace<OPTData>();
      // Options have the same layout as SVCB parameters: code, length, data. An OPT record without
      // data gives an empty list.
      for (size_t p = off; p < end;) {
        if (end - p < 4) return Fail(Truncated("EDNS option"));
        size_t l = Get16(msg, p + 2);
        if (end - p - 4 < l) return Fail(Truncated("EDNS option data"));
        d.options.push_back(
            {Get16(msg, p), std::vector<uint8_t>(msg.begin() + p + 4, msg.begin() + p + 4 + l)});
        p += 4 + l;
      }
      return {};
    }
    // ANY has no data layout of its own, so it shares the raw copy below with types that have no
    // case.
    case Type::kANY:
      break;
  }
  out.emplace<UnknownData>().data.assign(msg.begin() + off, msg.begin() + end);
  return {};
}

}  // namespace

// Resets all state first, so one Parser can serve several messages in turn. The parser keeps a
// view of `msg`, not a copy: the bytes must stay alive and unchanged until the last call that
// reads them.
Result<Header> Parser::Start(std::span<const uint8_t> msg) {
  *this = Parser();
  if (msg.size() < kHeaderSize) return Fail(Truncated("header"));
  if (msg.size() > kMaxMessageSize) return Fail(Malformed("longer than 65535 bytes"));
  counts_ = {Get16(msg, 4), Get16(msg, 6), Get16(msg, 8), Get16(msg, 10)};
  // A lower bound, not a full check: 1 question and 2 answers need at least 5 + 22 = 27 bytes
  // after the header. The readers still check each entry.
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
      // Zero for the states that are not message sections makes Enter report them as finished.
      return 0;
  }
}

// Relies on the Section values being consecutive and in wire order. The offset stays put, because
// the next section begins where the last entry ended.
void Parser::Advance() {
  section_ = static_cast<Section>(static_cast<uint8_t>(section_) + 1);
  index_ = 0;
}

// Checks that `s` is the current section and that it has an entry left; at its end, moves on.
Status Parser::Enter(Section s) {
  // Sections cannot be jumped over: asking for answers while questions are current gives
  // ErrNotStarted.
  if (section_ == Section::kNotStarted || section_ < s) return Fail(ErrNotStarted);
  if (section_ > s) return Fail(ErrSectionDone);
  // The move to the next section happens in the call that reports ErrSectionDone. After reading
  // the last entry a caller must therefore ask once more before it can turn to the next section.
  if (index_ >= CountOf(s)) {
    Advance();
    return Fail(ErrSectionDone);
  }
  return {};
}

Result<Question> Parser::NextQuestion() {
  if (auto st = Enter(Section::kQuestions); !st) return Fail(st.error());
  Question q;
  if (Status st = readQuestion(q); !st) return Fail(st.error());
  return q;
}

// Does not check the section or the count; NextQuestion does that through Enter, and Parse by its
// own loop.
Status Parser::readQuestion(Question& q) {
  size_t next = 0;
  if (Status st = ReadNameInto(msg_, off_, msg_.size(), &next, q.name); !st) return st;
  if (msg_.size() - next < 4) return Fail(Truncated("question"));
  q.type = static_cast<Type>(Get16(msg_, next));
  q.cls = static_cast<Class>(Get16(msg_, next + 2));
  // Offset and index move once the whole question is read, so a failed call leaves the parser at
  // the same entry.
  off_ = next + 4;
  ++index_;
  return {};
}

// Reads the question in full and drops it, so a malformed one fails here as well.
Status Parser::SkipQuestion() {
  auto q = NextQuestion();
  if (!q) return Fail(q.error());
  return {};
}

Result<std::vector<Question>> Parser::AllQuestions() {
  std::vector<Question> out;
  // The remaining count means something in this section alone; elsewhere index_ belongs to another
  // one.
  if (section_ == Section::kQuestions) out.reserve(counts_.questions - index_);
  while (true) {
    auto q = NextQuestion();
    if (!q) {
      // The normal way out. A call made after the questions are finished gets here at once and
      // returns an empty list.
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
  // Lets a caller loop over headers without touching the bodies. The section test keeps a request
  // for another section from discarding the pending body.
  if (body_pending_ && section_ == s) {
    if (auto st = SkipBody(); !st) return Fail(st.error());
  }
  if (auto st = Enter(s); !st) return Fail(st.error());
  ResourceHeader h;
  if (Status st = readHeader(h); !st) return Fail(st.error());
  return h;
}

Status Parser::readHeader(ResourceHeader& h) {
  size_t next = 0;
  if (Status st = ReadNameInto(msg_, off_, msg_.size(), &next, h.name); !st) return st;
  // The fixed part is type 2, class 2, TTL 4 and length 2 bytes.
  if (msg_.size() - next < 10) return Fail(Truncated("record header"));
  h.type = static_cast<Type>(Get16(msg_, next));
  h.cls = static_cast<Class>(Get16(msg_, next + 2));
  h.ttl = Get32(msg_, next + 4);
  h.length = Get16(msg_, next + 8);
  // Checked here once, so that readBody and SkipBody can add the length to the offset without a
  // test of their own.
  if (msg_.size() - next - 10 < h.length) return Fail(Truncated("record data"));
  body_off_ = next + 10;
  off_ = body_off_;
  pending_type_ = h.type;
  pending_length_ = h.length;
  // index_ is not raised yet: the record counts as consumed when its body is read or skipped.
  body_pending_ = true;
  return {};
}

Result<RData> Parser::Body() {
  RData d;
  if (Status st = readBody(d); !st) return Fail(st.error());
  return d;
}

Status Parser::readBody(RData& d) {
  if (!body_pending_) return Fail(ErrNotStarted);
  size_t end = body_off_ + pending_length_;
  // On failure the body stays pending, so the caller can still step over the record with SkipBody
  // or the next NextHeader.
  if (Status st = ReadData(msg_, pending_type_, body_off_, end, d); !st) return st;
  body_pending_ = false;
  off_ = end;
  ++index_;
  return {};
}

// Moves by the stated length without looking at the data, so a record with malformed contents can
// still be skipped.
Status Parser::SkipBody() {
  if (!body_pending_) return Fail(ErrNotStarted);
  body_pending_ = false;
  off_ = body_off_ + pending_length_;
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

// Succeeds at once when the parser is already past `s`, but fails with ErrNotStarted when an
// earlier section is unfinished.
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
  // The parser's steps, with every entry read straight into its place in the message: a name is
  // copied once, from the stack where it was gathered.
  Parser p;
  Message m;
  auto h = p.Start(msg);
  if (!h) return Fail(h.error());
  m.header = *h;
  // Start has checked the counts against the message's length. Each entry is read into a local
  // and moved into place: a vector's resize would first clear every entry's bytes.
  const Counts& c = p.counts();
  m.questions.reserve(c.questions);
  for (uint16_t i = 0; i < c.questions; ++i) {
    Question q;
    if (Status st = p.readQuestion(q); !st) return Fail(st.error());
    m.questions.push_back(std::move(q));
  }
  // The pairs must stay in wire order, since Advance steps through the sections one by one and the
  // readers do not check which one they are in.
  for (auto [out, count] :
       {std::pair{&m.answers, c.answers}, std::pair{&m.authorities, c.authorities},
        std::pair{&m.additionals, c.additionals}}) {
    p.Advance();
    out->reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      ResourceHeader h;
      if (Status st = p.readHeader(h); !st) return Fail(st.error());
      // The reference stays valid while the body is read, as nothing is appended to the vector
      // until the next turn.
      Resource& r = out->emplace_back(std::move(h), RData());
      if (Status st = p.readBody(r.data); !st) return Fail(st.error());
    }
  }
  p.Advance();
  return m;
}

// Needs just the first two bytes, so it works on messages that Parser would refuse.
std::optional<uint16_t> MessageID(std::span<const uint8_t> msg) {
  if (msg.size() < 2) return std::nullopt;
  return Get16(msg, 0);
}

// Writes the ID in place, high byte first: 0x1234 becomes 12 34. A buffer under 2 bytes is left
// alone.
bool SetMessageID(std::span<uint8_t> msg, uint16_t id) {
  if (msg.size() < 2) return false;
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id);
  return true;
}

}  // namespace velto::dnsmsg
