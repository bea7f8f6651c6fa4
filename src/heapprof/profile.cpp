// The pprof writer: the sampler's per-stack totals as a perftools.profiles.Profile message,
// encoded by hand (varints and length-delimited fields), gzip-compressed through zlib. Locations
// are the stacks' addresses with the executable mappings of /proc/self/maps, so a profile reader
// can symbolise them with the binaries; function names are added where dladdr finds one.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "heapprof/internal.h"

namespace velto::heapprof {

namespace {

// ---- protocol buffer encoding ----

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void Tag(std::string& out, int field, int wire) {
  Varint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire));
}
void Int(std::string& out, int field, uint64_t v) {
  if (v == 0) return;  // proto3: a zero scalar is not written
  Tag(out, field, 0);
  Varint(out, v);
}
void Bytes(std::string& out, int field, std::string_view bytes) {
  Tag(out, field, 2);
  Varint(out, bytes.size());
  out += bytes;
}
void Packed(std::string& out, int field, const std::vector<uint64_t>& values) {
  if (values.empty()) return;
  std::string body;
  for (uint64_t v : values) Varint(body, v);
  Bytes(out, field, body);
}

// Fields of perftools.profiles.Profile and its messages.
enum : int {
  kSampleType = 1,
  kSample = 2,
  kMapping = 3,
  kLocation = 4,
  kFunction = 5,
  kStringTable = 6,
  kTimeNanos = 9,
  kPeriodType = 11,
  kPeriod = 12,
  kComment = 13,
  kDefaultSampleType = 14,
};

class Strings {
 public:
  Strings() { index_[""] = 0, table_.push_back(""); }
  uint64_t Of(const std::string& s) {
    auto [it, added] = index_.try_emplace(s, table_.size());
    if (added) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& table() const { return table_; }

 private:
  std::unordered_map<std::string, uint64_t> index_;
  std::vector<std::string> table_;
};

std::string ValueType(Strings& strings, const char* type, const char* unit) {
  std::string m;
  Int(m, 1, strings.Of(type));
  Int(m, 2, strings.Of(unit));
  return m;
}

struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

// The executable mappings of this process.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // start-limit perms offset dev inode path
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
                    &path_at) < 4) {
      continue;
    }
    if (perms[2] != 'x') continue;
    Mapping m{start, limit, offset, path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : ""};
    out.push_back(std::move(m));
  }
  return out;
}

// Go's scaling of sampled totals back to estimates: a block of average size s was sampled with
// probability 1 - exp(-s / rate).
void Scale(int64_t n, int64_t bytes, size_t rate, uint64_t& out_n, uint64_t& out_bytes) {
  if (n <= 0 || bytes <= 0 || rate == 0) {
    out_n = out_bytes = 0;
    return;
  }
  double avg = static_cast<double>(bytes) / static_cast<double>(n);
  double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(rate)));
  out_n = static_cast<uint64_t>(std::llround(static_cast<double>(n) * scale));
  out_bytes = static_cast<uint64_t>(std::llround(static_cast<double>(bytes) * scale));
}

std::string Encode(const detail::Bucket* buckets, size_t count) {
  const size_t rate = SampleRate() == 0 ? kDefaultSampleRate : SampleRate();
  Strings strings;
  std::string out;
  for (auto [type, unit] : {std::pair{"alloc_objects", "count"},
                            {"alloc_space", "bytes"},
                            {"inuse_objects", "count"},
                            {"inuse_space", "bytes"}}) {
    Bytes(out, kSampleType, ValueType(strings, type, unit));
  }

  std::vector<Mapping> mappings = ReadMappings();
  auto mappingOf = [&mappings](uint64_t addr) -> uint64_t {
    for (size_t i = 0; i < mappings.size(); ++i) {
      if (addr >= mappings[i].start && addr < mappings[i].limit) return i + 1;
    }
    return 0;
  };
  std::map<uint64_t, uint64_t> locations;  // address -> id
  std::map<std::string, uint64_t> functions;
  std::string location_fields, function_fields;

  for (size_t b = 0; b < count; ++b) {
    const detail::Bucket& bucket = buckets[b];
    std::vector<uint64_t> ids;
    for (int f = 0; f < bucket.depth; ++f) {
      // Return addresses, less one, so that the address falls on the call instruction.
      uint64_t addr = bucket.pc[f] - (f > 0 ? 1 : 0);
      auto [it, added] = locations.try_emplace(addr, locations.size() + 1);
      if (added) {
        std::string loc;
        Int(loc, 1, it->second);
        Int(loc, 2, mappingOf(addr));
        Int(loc, 3, addr);
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
          auto [fn, fn_added] = functions.try_emplace(info.dli_sname, functions.size() + 1);
          if (fn_added) {
            std::string func;
            Int(func, 1, fn->second);
            Int(func, 2, strings.Of(info.dli_sname));
            Int(func, 3, strings.Of(info.dli_sname));
            Bytes(function_fields, kFunction, func);
          }
          std::string line;
          Int(line, 1, fn->second);
          Bytes(loc, 4, line);
        }
        Bytes(location_fields, kLocation, loc);
      }
      ids.push_back(it->second);
    }
    uint64_t alloc_n, alloc_b, inuse_n, inuse_b;
    Scale(bucket.alloc_n, bucket.alloc_b, rate, alloc_n, alloc_b);
    Scale(bucket.inuse_n, bucket.inuse_b, rate, inuse_n, inuse_b);
    std::string sample;
    Packed(sample, 1, ids);
    Packed(sample, 2, {alloc_n, alloc_b, inuse_n, inuse_b});
    Bytes(out, kSample, sample);
  }
  for (size_t i = 0; i < mappings.size(); ++i) {
    std::string m;
    Int(m, 1, i + 1);
    Int(m, 2, mappings[i].start);
    Int(m, 3, mappings[i].limit);
    Int(m, 4, mappings[i].offset);
    Int(m, 5, strings.Of(mappings[i].file));
    Int(m, 7, functions.empty() ? 0 : 1);
    Bytes(out, kMapping, m);
  }
  out += location_fields;
  out += function_fields;

  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Int(out, kTimeNanos,
      static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
  Bytes(out, kPeriodType, ValueType(strings, "space", "bytes"));
  Int(out, kPeriod, rate);
  for (const std::string& c :
       {std::string("sampled from operator new and delete, one sample per ") +
            std::to_string(rate) + " bytes allocated on average",
        std::string("allocations that C libraries make with malloc are not seen")}) {
    Int(out, kComment, strings.Of(c));
  }
  Int(out, kDefaultSampleType, strings.Of("inuse_space"));
  for (const std::string& s : strings.table()) Bytes(out, kStringTable, s);
  return out;
}

Result<std::string> Gzip(std::string_view raw) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail(Error::New("gzip: deflateInit2 failed"));
  }
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(Error::New(Sprintf("gzip: deflate failed (%d)", rc)));
  return out;
}

}  // namespace

Result<std::string> Profile() {
  if (!Available()) return Fail(ErrUnavailable);
  size_t count = 0;
  detail::Bucket* buckets = detail::CopyBuckets(count);
  if (buckets == nullptr) return Fail(Error::New("heap profile: out of memory"));
  std::string raw = Encode(buckets, count);
  std::free(buckets);
  return Gzip(raw);
}

Status WriteProfile(int fd) {
  Result<std::string> profile = Profile();
  if (!profile) return Fail(profile.error());
  std::string_view rest = *profile;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "write"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace velto::heapprof
