/*
 * Writes DNS messages into one growing buffer and adds or reads the length prefix used over TCP.
 * Pack drives a Builder through its whole life: the constructor lays down the header with zero
 * counts, the Start calls move forward through the sections, the Add calls append entries, and
 * Finish fills in the counts and gives the buffer away. Names share a map from suffix to offset,
 * which lets later names point back at earlier ones. Each Add call notes the suffixes it adds, so
 * that a failure can undo the bytes and the map together. A bad header is remembered by the
 * constructor and returned by every later call.
 */
#include "base/format.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/wire.h"

namespace velto::dnsmsg {

namespace {

// Compression pointers carry 14 bits of offset.
constexpr size_t kMaxPointerTarget = 0x3FFF;

// Network byte order, high byte first: 0x1234 is stored as 12 34.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void PutBytes(std::vector<uint8_t>& b, std::span<const uint8_t> v) {
  b.insert(b.end(), v.begin(), v.end());
}
// Overwrites two bytes already in the buffer, for values known only after what follows them is
// written. The caller must ensure that `off + 1` is inside the buffer.
void Set16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

Error Invalid(std::string_view what) { return errors::Errorf("%w: %s", ErrInvalid, what); }

// Whether `d` is the right data for a record of type `t`. Raw data is refused for the types this
// library reads typed, so that a packed message parses back to what was packed.
bool DataFits(Type t, const RData& d) {
  switch (t) {
    case Type::kA:
      return std::holds_alternative<AData>(d);
    case Type::kAAAA:
      return std::holds_alternative<AAAAData>(d);
    case Type::kNS:
      return std::holds_alternative<NSData>(d);
    case Type::kCNAME:
      return std::holds_alternative<CNAMEData>(d);
    case Type::kPTR:
      return std::holds_alternative<PTRData>(d);
    case Type::kMX:
      return std::holds_alternative<MXData>(d);
    case Type::kTXT:
      return std::holds_alternative<TXTData>(d);
    case Type::kSOA:
      return std::holds_alternative<SOAData>(d);
    case Type::kSRV:
      return std::holds_alternative<SRVData>(d);
    case Type::kSVCB:
    case Type::kHTTPS:
      return std::holds_alternative<SVCBData>(d);
    case Type::kOPT:
      return std::holds_alternative<OPTData>(d);
    case Type::kANY:
      break;
  }
  // Reached by ANY and by each type number without a case above, so type 99 is accepted with raw
  // bytes only.
  return std::holds_alternative<UnknownData>(d);
}

}  // namespace

Builder::Builder(const Header& h, bool compress) : compress_(compress) {
  // A constructor returns no status, so the error is stored and the header is still laid out. If
  // both checks fail, the RCODE error replaces this one.
  if (h.opcode > 0xF) header_error_ = Invalid("opcode above 15");
  if (static_cast<uint16_t>(h.rcode) > 0xF) {
    header_error_ = Invalid("header RCODE above 15 (the rest belongs in the OPT record)");
  }
  buf_.reserve(512);
  Put16(buf_, h.id);
  Put16(buf_, h.Flags());
  // The ID and flags fill four bytes; the other eight are zeros that hold the place of the four
  // counts until Finish.
  buf_.resize(kHeaderSize, 0);
  section_ = Section::kNotStarted;
  // A started builder sits "before questions"; kNotStarted is kept for a default-built one.
  started_ = true;
}

Status Builder::StartSection(Section s) {
  if (!started_) return Fail(ErrNotStarted);
  if (header_error_) return Fail(header_error_);
  // Starting the current section again is allowed, and so is jumping ahead. After Finish the
  // section is kDone, which is above all others, so every start is refused.
  if (section_ > s) return Fail(ErrSectionDone);
  section_ = s;
  return {};
}

Status Builder::StartQuestions() { return StartSection(Section::kQuestions); }
Status Builder::StartAnswers() { return StartSection(Section::kAnswers); }
Status Builder::StartAuthorities() { return StartSection(Section::kAuthorities); }
Status Builder::StartAdditionals() { return StartSection(Section::kAdditionals); }

void Builder::Rollback(size_t size) {
  buf_.resize(size);
  // A suffix left in the map would make a later name point at bytes that were cut off or since
  // replaced by others.
  for (const auto& key : added_) suffixes_.erase(key);
  added_.clear();
}

Status Builder::WriteName(const Name& n, bool compress) {
  auto wire = n.Wire();
  size_t off = 0;
  while (wire[off] != 0) {
    if (compress_) {
      std::string suffix(reinterpret_cast<const char*>(wire.data() + off), wire.size() - off);
      if (auto it = suffixes_.find(suffix); compress && it != suffixes_.end()) {
        // The two top bits mark a pointer, and stored offsets never reach them. A pointer ends the
        // name, so no zero byte follows it.
        Put16(buf_, static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      // Even a name that must not be compressed (RFC 3597 section 4) can be pointed to.
      if (buf_.size() <= kMaxPointerTarget && !suffixes_.contains(suffix)) {
        // The first offset of a suffix is kept. Listing a suffix that was already known in
        // `added_` would let Rollback erase an entry whose bytes are still in the message.
        suffixes_.emplace(suffix, static_cast<uint16_t>(buf_.size()));
        added_.push_back(std::move(suffix));
      }
    }
    size_t len = wire[off];
    PutBytes(buf_, wire.subspan(off, 1 + len));
    off += 1 + len;
  }
  buf_.push_back(0);
  return {};
}

Status Builder::AddQuestion(const Question& q) {
  if (!started_) return Fail(ErrNotStarted);
  if (header_error_) return Fail(header_error_);
  if (section_ < Section::kQuestions) return Fail(ErrNotStarted);
  if (section_ > Section::kQuestions) return Fail(ErrSectionDone);
  // The count is a 16-bit field; one more would wrap it to 0.
  if (counts_[0] == 0xFFFF) return Fail(Invalid("too many questions"));
  size_t before = buf_.size();
  // Suffixes noted by the previous call now belong to the message, so a rollback of this call must
  // not remove them.
  added_.clear();
  (void)WriteName(q.name, true);
  Put16(buf_, static_cast<uint16_t>(q.type));
  Put16(buf_, static_cast<uint16_t>(q.cls));
  // Size is tested after writing because compression decides how long the name becomes.
  if (buf_.size() > kMaxMessageSize) {
    Rollback(before);
    return Fail(ErrTooLarge);
  }
  ++counts_[0];
  return {};
}

Status Builder::WriteData(const ResourceHeader& h, const RData& d) {
  // Checked before any data byte is written; past this point the variant's alternative agrees with
  // the record type.
  if (!DataFits(h.type, d)) {
    return Fail(Invalid(Sprintf("record data does not match type %s", TypeString(h.type))));
  }
  // Only the names of the types that RFC 1035 defines are compressed (RFC 3597 section 4); the
  // later ones (SRV, SVCB) must be written out in full.
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AAAAData>) {
          PutBytes(buf_, v.addr);
        } else if constexpr (std::is_same_v<T, NSData>) {
          return WriteName(v.ns, true);
        } else if constexpr (std::is_same_v<T, CNAMEData>) {
          return WriteName(v.target, true);
        } else if constexpr (std::is_same_v<T, PTRData>) {
          return WriteName(v.ptr, true);
        } else if constexpr (std::is_same_v<T, MXData>) {
          Put16(buf_, v.preference);
          return WriteName(v.exchange, true);
        } else if constexpr (std::is_same_v<T, TXTData>) {
          for (const auto& t : v.texts) {
            // An error here can leave earlier strings in the buffer; AddResource removes them when
            // it sees the failure.
            if (t.size() > 255) return Fail(Invalid("TXT string longer than 255 bytes"));
            buf_.push_back(static_cast<uint8_t>(t.size()));
            buf_.insert(buf_.end(), t.begin(), t.end());
          }
        } else if constexpr (std::is_same_v<T, SOAData>) {
          (void)WriteName(v.ns, true);
          (void)WriteName(v.mbox, true);
          for (uint32_t n : {v.serial, v.refresh, v.retry, v.expire, v.min_ttl}) Put32(buf_, n);
        } else if constexpr (std::is_same_v<T, SRVData>) {
          Put16(buf_, v.priority);
          Put16(buf_, v.weight);
          Put16(buf_, v.port);
          return WriteName(v.target, false);
        } else if constexpr (std::is_same_v<T, SVCBData>) {
          Put16(buf_, v.priority);
          (void)WriteName(v.target, false);
          for (const auto& p : v.params) {
            // The length field has 16 bits, so a longer value would be written with a truncated
            // length.
            if (p.value.size() > 0xFFFF) return Fail(ErrTooLarge);
            Put16(buf_, p.key);
            Put16(buf_, static_cast<uint16_t>(p.value.size()));
            PutBytes(buf_, p.value);
          }
        } else if constexpr (std::is_same_v<T, OPTData>) {
          for (const auto& o : v.options) {
            if (o.data.size() > 0xFFFF) return Fail(ErrTooLarge);
            Put16(buf_, o.code);
            Put16(buf_, static_cast<uint16_t>(o.data.size()));
            PutBytes(buf_, o.data);
          }
        } else {
          PutBytes(buf_, v.data);
        }
        return {};
      },
      d);
}

Status Builder::AddResource(const Resource& r) {
  if (!started_) return Fail(ErrNotStarted);
  if (header_error_) return Fail(header_error_);
  if (section_ < Section::kAnswers) return Fail(ErrNotStarted);
  if (section_ > Section::kAdditionals) return Fail(ErrSectionDone);
  // Gives 1 for answers, 2 for authorities and 3 for additionals, the order of the counts in the
  // header; index 0 is the questions.
  size_t idx = static_cast<size_t>(section_) - static_cast<size_t>(Section::kQuestions);
  if (counts_[idx] == 0xFFFF) return Fail(Invalid("too many records in a section"));
  size_t before = buf_.size();
  added_.clear();
  (void)WriteName(r.header.name, true);
  Put16(buf_, static_cast<uint16_t>(r.header.type));
  Put16(buf_, static_cast<uint16_t>(r.header.cls));
  Put32(buf_, r.header.ttl);
  size_t len_at = buf_.size();
  // Placeholder for the data length, which is not known until the names in the data have been
  // compressed.
  Put16(buf_, 0);
  auto st = WriteData(r.header, r.data);
  // The 2 is the length field itself. For an A record with the field at 30, the buffer ends at 36
  // and the length is 4.
  size_t data_len = buf_.size() - len_at - 2;
  // `st` is tested first so that an error from WriteData is kept and not replaced by ErrTooLarge.
  if (st && (data_len > 0xFFFF || buf_.size() > kMaxMessageSize)) st = Fail(ErrTooLarge);
  if (!st) {
    // Takes back the whole record, owner name included, not just its data.
    Rollback(before);
    return st;
  }
  Set16(buf_, len_at, static_cast<uint16_t>(data_len));
  ++counts_[idx];
  return {};
}

Result<std::vector<uint8_t>> Builder::Finish() {
  if (!started_) return Fail(ErrNotStarted);
  if (header_error_) return Fail(header_error_);
  // A second Finish fails here, since the first one has moved the buffer out. Finishing without
  // starting any section is allowed and yields the bare 12-byte header.
  if (section_ == Section::kDone) return Fail(ErrSectionDone);
  section_ = Section::kDone;
  // The counts lie at offsets 4, 6, 8 and 10.
  for (size_t i = 0; i < 4; ++i) Set16(buf_, 4 + 2 * i, counts_[i]);
  suffixes_.clear();
  return std::move(buf_);
}

Result<std::vector<uint8_t>> Pack(const Message& m, bool compress) {
  Builder b(m.header, compress);
  if (auto st = b.StartQuestions(); !st) return Fail(st.error());
  for (const auto& q : m.questions) {
    if (auto st = b.AddQuestion(q); !st) return Fail(st.error());
  }
  // Takes the start method as a pointer so that the three record sections share one loop. The
  // first error stops the packing, and the partial message is dropped with the builder.
  auto add = [&](Status (Builder::*start)(), const std::vector<Resource>& rs) -> Status {
    if (auto st = (b.*start)(); !st) return st;
    for (const auto& r : rs) {
      if (auto st = b.AddResource(r); !st) return st;
    }
    return {};
  };
  if (auto st = add(&Builder::StartAnswers, m.answers); !st) return Fail(st.error());
  if (auto st = add(&Builder::StartAuthorities, m.authorities); !st) return Fail(st.error());
  if (auto st = add(&Builder::StartAdditionals, m.additionals); !st) return Fail(st.error());
  return b.Finish();
}

Result<std::vector<uint8_t>> FrameTCP(std::span<const uint8_t> msg) {
  if (msg.size() > kMaxMessageSize) return Fail(ErrTooLarge);
  std::vector<uint8_t> out;
  out.reserve(2 + msg.size());
  // The size check above makes this cast exact: a 300-byte message gets the prefix 01 2C.
  Put16(out, static_cast<uint16_t>(msg.size()));
  PutBytes(out, msg);
  return out;
}

std::optional<TCPFrame> SplitTCPFrame(std::span<const uint8_t> buffered) {
  if (buffered.size() < 2) return std::nullopt;
  size_t len = Get16(buffered, 0);
  // The subtraction cannot wrap, because at least two bytes are present here.
  if (buffered.size() - 2 < len) return std::nullopt;
  // For the bytes 00 03 and four more, the message is the first three of those and `consumed` is
  // 5; the last byte begins the next frame. The message is a view, so it is valid only while the
  // caller's buffer is.
  return TCPFrame{buffered.subspan(2, len), 2 + len};
}

}  // namespace velto::dnsmsg
