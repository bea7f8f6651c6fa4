// DNS messages (RFC 1035 wire format, EDNS0 of RFC 6891): a value model, a strict streaming
// parser, a builder with name compression, whole-message Parse/Pack on top of them, and the
// two-byte length framing of DNS over TCP.
//
// The parser reads outside input: every length is checked against the bytes present, names are
// limited to 255 bytes, compression pointers must point strictly before the labels that use them
// (so no loop and no forward reference is possible), and the record counts of the header must fit
// in the message before anything is allocated for them.
//
// Everything here is a pure function or a value owned by its caller; none of it blocks or keeps
// global state, so any thread may use separate objects at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "dnsmsg/name.h"

namespace velto::dnsmsg {

// ---- errors ----
// Every parse failure wraps ErrMalformed (or ErrSectionDone / ErrNotStarted for misuse of the
// section order); builder failures wrap ErrInvalid, ErrTooLarge, ErrSectionDone or ErrNotStarted.
inline const Error ErrMalformed = Error::Sentinel("malformed DNS message");
inline const Error ErrInvalid = Error::Sentinel("invalid DNS message content");
inline const Error ErrTooLarge = Error::Sentinel("DNS message too large");
// The section being read or written has ended (also: the parser has no more records in it).
inline const Error ErrSectionDone = Error::Sentinel("DNS message section done");
// The section asked for comes after the current one, or the builder was never started.
inline const Error ErrNotStarted = Error::Sentinel("DNS message section not started");

// The largest message: what the TCP length prefix can carry.
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kHeaderSize = 12;

// ---- numbers ----
enum class Type : uint16_t {
  kA = 1,
  kNS = 2,
  kCNAME = 5,
  kSOA = 6,
  kPTR = 12,
  kMX = 15,
  kTXT = 16,
  kAAAA = 28,
  kSRV = 33,
  kOPT = 41,
  kSVCB = 64,
  kHTTPS = 65,
  kANY = 255,
};
enum class Class : uint16_t { kIN = 1, kCH = 3, kHS = 4, kANY = 255 };
enum class RCode : uint16_t {
  kSuccess = 0,
  kFormatError = 1,
  kServerFailure = 2,
  kNameError = 3,
  kNotImplemented = 4,
  kRefused = 5,
};

// "A", "AAAA", ...; other types as "TYPE<n>" (RFC 3597).
std::string TypeString(Type t);
// "RCodeSuccess", "RCodeFormatError", "RCodeServerFailure", "RCodeNameError",
// "RCodeNotImplemented", "RCodeRefused"; any other code as its decimal number.
std::string RCodeString(RCode r);

// ---- model ----
struct Header {
  uint16_t id = 0;
  bool response = false;  // QR
  uint8_t opcode = 0;     // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // the reserved Z bit, kept so a message reads back as it came
  bool authentic_data = false;
  bool checking_disabled = false;
  RCode rcode = RCode::kSuccess;  // 4 bits; the EDNS extension lives in the OPT record

  // The second 16-bit word of the wire header.
  uint16_t Flags() const;
  static Header FromWire(uint16_t id, uint16_t flags);
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  Name name;
  Type type = Type::kA;
  Class cls = Class::kIN;
  friend bool operator==(const Question&, const Question&) = default;
};

struct ResourceHeader {
  Name name;
  Type type = Type::kA;
  // For OPT: the UDP payload size the sender accepts.
  Class cls = Class::kIN;
  // For OPT: extended RCODE (8 bits), EDNS version (8 bits), flags (16 bits, DO the highest).
  uint32_t ttl = 0;
  // Length of the record data as read by the parser; the builder computes its own.
  uint16_t length = 0;

  // The OPT pseudo-record header of EDNS version 0 announcing `udp_size`.
  static ResourceHeader EDNS0(uint16_t udp_size, bool dnssec_ok);
  uint16_t UDPSize() const { return static_cast<uint16_t>(cls); }
  uint8_t EDNSVersion() const { return static_cast<uint8_t>(ttl >> 16); }
  bool DNSSECOK() const { return (ttl & 0x8000) != 0; }

  // `length` is a wire detail (compression changes it), so it does not take part.
  friend bool operator==(const ResourceHeader& a, const ResourceHeader& b) {
    return a.name == b.name && a.type == b.type && a.cls == b.cls && a.ttl == b.ttl;
  }
};

struct AData {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AAAAData {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAAData&, const AAAAData&) = default;
};
struct NSData {
  Name ns;
  friend bool operator==(const NSData&, const NSData&) = default;
};
struct CNAMEData {
  Name target;
  friend bool operator==(const CNAMEData&, const CNAMEData&) = default;
};
struct PTRData {
  Name ptr;
  friend bool operator==(const PTRData&, const PTRData&) = default;
};
struct MXData {
  uint16_t preference = 0;
  Name exchange;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct TXTData {
  std::vector<std::string> texts;  // each at most 255 bytes
  friend bool operator==(const TXTData&, const TXTData&) = default;
};
struct SOAData {
  Name ns;
  Name mbox;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t min_ttl = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};
struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  friend bool operator==(const SRVData&, const SRVData&) = default;
};
// SVCB and HTTPS (RFC 9460). The service parameters are kept as they came: nothing here needs
// their meaning, and keeping them raw lets a rebuilt reply carry them unchanged.
struct SVCBParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SVCBParam&, const SVCBParam&) = default;
};
struct SVCBData {
  uint16_t priority = 0;
  Name target;
  std::vector<SVCBParam> params;
  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};
struct EDNSOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EDNSOption&, const EDNSOption&) = default;
};
// OPT record data; the rest of EDNS lives in the record header (see ResourceHeader).
struct OPTData {
  std::vector<EDNSOption> options;
  friend bool operator==(const OPTData&, const OPTData&) = default;
};
// Any other type: the record data bytes as they came.
struct UnknownData {
  std::vector<uint8_t> data;
  friend bool operator==(const UnknownData&, const UnknownData&) = default;
};

using RData = std::variant<UnknownData, AData, AAAAData, NSData, CNAMEData, PTRData, MXData,
                           TXTData, SOAData, SRVData, SVCBData, OPTData>;

struct Resource {
  ResourceHeader header;
  RData data;
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Resource> answers;
  std::vector<Resource> authorities;
  std::vector<Resource> additionals;
  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a whole message. Bytes after the last record are ignored, as resolvers do.
Result<Message> Parse(std::span<const uint8_t> msg);
// Writes a whole message, with name compression unless `compress` is false.
Result<std::vector<uint8_t>> Pack(const Message& m, bool compress = true);

// ---- streaming parser ----
enum class Section : uint8_t {
  kNotStarted,
  kQuestions,
  kAnswers,
  kAuthorities,
  kAdditionals,
  kDone,
};

struct Counts {
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additionals = 0;
};

// Reads a message section by section, record by record, without building the whole model: the
// callers that only want the question or the addresses stop early and skip what they do not
// need. Sections are read in order. When a section has no more entries, the call that asks for
// the next one fails with ErrSectionDone and the parser moves on to the following section; a call
// for a section that comes later than the current one fails with ErrNotStarted, one for an
// earlier section with ErrSectionDone.
//
// The parser refers to the bytes given to Start; they must outlive it.
class Parser {
 public:
  Result<Header> Start(std::span<const uint8_t> msg);
  const Counts& counts() const { return counts_; }
  Section section() const { return section_; }

  Result<Question> NextQuestion();
  Status SkipQuestion();
  Result<std::vector<Question>> AllQuestions();
  Status SkipAllQuestions();

  // The header of the next record of `s`. A record whose header was read and whose body was not
  // is skipped first.
  Result<ResourceHeader> NextHeader(Section s);
  // The data of the record whose header was read last, typed by its header.
  Result<RData> Body();
  Status SkipBody();
  // Header and data of the next record of `s`.
  Result<Resource> Next(Section s);
  Status Skip(Section s);
  Status SkipAll(Section s);

 private:
  friend Result<Message> Parse(std::span<const uint8_t> msg);
  Status Enter(Section s);
  void Advance();
  uint16_t CountOf(Section s) const;
  // The entry at the current offset, read into place; the section's bookkeeping is the caller's.
  Status readQuestion(Question& q);
  Status readHeader(ResourceHeader& h);
  Status readBody(RData& d);

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  Section section_ = Section::kNotStarted;
  Counts counts_;
  uint16_t index_ = 0;  // entries of the current section read so far
  // The record whose header was read and whose body was not.
  bool body_pending_ = false;
  Type pending_type_{};
  uint16_t pending_length_ = 0;
  size_t body_off_ = 0;
};

// ---- builder ----
// Writes a message section by section. A default-constructed builder is not started and refuses
// everything with ErrNotStarted. Sections may be skipped but never revisited (ErrSectionDone).
// A failed call leaves the message as it was before the call.
class Builder {
 public:
  Builder() = default;
  explicit Builder(const Header& h, bool compress = true);

  Status StartQuestions();
  Status StartAnswers();
  Status StartAuthorities();
  Status StartAdditionals();
  Status AddQuestion(const Question& q);
  // Adds a record to the current answer, authority or additional section.
  Status AddResource(const Resource& r);
  Result<std::vector<uint8_t>> Finish();

 private:
  Status StartSection(Section s);
  Status WriteName(const Name& n, bool compress);
  Status WriteData(const ResourceHeader& h, const RData& d);
  void Rollback(size_t size);

  bool started_ = false;
  Section section_ = Section::kNotStarted;
  Error header_error_;
  std::vector<uint8_t> buf_;
  std::array<uint16_t, 4> counts_{};
  bool compress_ = false;
  // Offsets of the name suffixes written so far, by their exact wire form; only offsets that a
  // 14-bit pointer can reach are kept.
  std::unordered_map<std::string, uint16_t> suffixes_;
  std::vector<std::string> added_;  // suffixes added by the call in progress, for Rollback
};

// ---- small helpers on wire bytes ----
// The message ID (first two bytes, big-endian); nullopt for fewer than two bytes.
std::optional<uint16_t> MessageID(std::span<const uint8_t> msg);
// Overwrites the ID in place; false (and nothing written) for fewer than two bytes.
bool SetMessageID(std::span<uint8_t> msg, uint16_t id);

// ---- DNS over TCP (RFC 1035 section 4.2.2, RFC 7766) ----
// The message preceded by its length as two bytes, big-endian; ErrTooLarge above 65535 bytes.
Result<std::vector<uint8_t>> FrameTCP(std::span<const uint8_t> msg);
struct TCPFrame {
  std::span<const uint8_t> message;  // within the buffer given to SplitTCPFrame
  size_t consumed = 0;               // prefix and message
};
// The first whole frame at the front of bytes read from a stream, or nullopt when more bytes are
// needed. A zero length gives an empty message: whether that is an error is the caller's call.
std::optional<TCPFrame> SplitTCPFrame(std::span<const uint8_t> buffered);

}  // namespace velto::dnsmsg
