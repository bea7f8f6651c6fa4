// The filter engine: keyed filters in tables, changed in transactions of a session, and the
// algorithms of the kill switch and the DNS guard written once over it.
//
//   auto engine = firewall::NewNftablesEngine();      // or the memory engine of the tests
//   auto session = engine->Open(/*dynamic=*/false);
//   session->Begin(); session->AddTable("velto_killswitch");
//   session->AddFilter("velto_killswitch", filter); session->Commit();
//
// Model. A table stands for a provider with its sublayer: deleting it deletes its filters. A
// filter has a layer (direction and family), a weight (within a table the matching filter of
// highest weight decides; ties go to the earlier add), conditions (the same field ORed,
// different fields ANDed) and an action. A block in any table wins over a permit in another.
// Tables of a dynamic session go with the session (or its process); those of a persistent one
// stay until deleted. Filters with a key are found by it; a missing object is ErrNotFound.
//
// Errors. An engine reports its own failures as bare EngineError values; the algorithms here
// locate each once, at the innermost call that received it ("Firewall error at %s:%d: %w").
//
// Threads: a session is used by one thread at a time; sessions may run beside each other.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::firewall {

// The one not-found class: the object is already absent.
inline const Error ErrNotFound = Error::Sentinel("firewall object not found");

// A failure the engine itself reported (the library's text, a failed operation).
struct EngineError {
  std::string message;
  std::string Error() const { return message; }
};
// The payload that marks an error as located.
struct LocatedError {
  std::string message;
  std::string Error() const { return message; }
};
Error EngineFailure(std::string message);
// Locates a bare engine or Windows error at `where`; anything else (ErrNotFound, an error that
// carries a location already, a plain message) comes back unchanged.
Error WrapErr(Error err, std::source_location where = std::source_location::current());

// Forward: traffic the machine routes for others (containers, virtual machines, a shared
// connection); its interface is the one it leaves by and its remote address its destination.
enum class Direction { Outbound, Inbound, Forward };
enum class Family { IPv4, IPv6 };
enum class Action { Permit, Block };

struct Layer {
  Direction direction = Direction::Outbound;
  Family family = Family::IPv4;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// An address prefix; an IPv4-mapped IPv6 prefix is kept as IPv4.
struct Prefix {
  Family family = Family::IPv4;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  int bits = 0;
  // "10.0.0.0/8", "ff02::fb" (a host prefix without a length); nullopt when invalid.
  static std::optional<Prefix> Parse(std::string_view text);
  std::string String() const;  // canonical text with the length
  bool Contains(const Prefix& host) const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

enum class Field {
  Interface,      // value: interface index (the tunnel's)
  RemoteAddress,  // prefix (for forwarded traffic the destination)
  Protocol,       // value: IP protocol number
  LocalPort,      // value
  RemotePort,     // value
  ICMPType,       // value
  Loopback,       // no value
  Service,        // value: the daemon's socket mark
};

struct Condition {
  Field field = Field::Loopback;
  uint32_t value = 0;
  Prefix prefix;
};

struct Filter {
  std::string key;  // empty for a dynamic filter
  std::string name;
  Layer layer;
  uint8_t weight = 0;
  std::vector<Condition> conditions;
  Action action = Action::Block;
};

// A filter as the engine holds it now. disabled: it no longer enforces what was added (the
// memory engine's flag; on nftables a verdict, chain or hook that differs from what was written).
struct FilterInfo {
  std::string key;
  std::string name;
  std::string table;
  Layer layer;
  Action action = Action::Block;
  bool disabled = false;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  virtual void Abort() = 0;
  // Inside a transaction. AddTable replaces a table of the same name.
  virtual Status AddTable(const std::string& name) = 0;
  virtual Status DeleteTable(const std::string& name) = 0;
  virtual Status AddFilter(const std::string& table, const Filter& filter) = 0;
  virtual Status DeleteFilterByKey(const std::string& key) = 0;
  // Read the engine as it is (committed state).
  virtual Result<FilterInfo> GetFilterByKey(const std::string& key) = 0;
  // Every keyed filter, table by table, each layer in evaluation order.
  virtual Result<std::vector<FilterInfo>> EnumFilters() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::unique_ptr<Session>> Open(bool dynamic) = 0;
  // The mark every socket of this service carries; fails (Windows error 1319) when this process
  // cannot mark its sockets, so that no rule would recognise the service.
  virtual Result<uint32_t> ServiceMark() = 0;
};

// The engine over the kernel's nftables, in the calling thread's network namespace. Each Open
// makes its own library context; a dynamic session's tables are owner tables of that context.
// A process without CAP_NET_ADMIN has every Open refused at once.
std::unique_ptr<Engine> NewNftablesEngine();

// Runs work between Begin and Commit; aborts on any failure. Errors come back located.
Status RunTransaction(Session& s, const std::function<Status()>& work);

}  // namespace velto::firewall
