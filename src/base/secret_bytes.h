// Memory for key material and other secrets that is wiped before it is given back: on
// destruction, on clear, on assignment and when growth moves the bytes elsewhere.
//
// Wiping only narrows the window in which a secret sits in freed memory (a core dump, a later
// allocation that is read before it is written); copies the program makes elsewhere (a
// std::string handed to a library, the kernel's buffers) are out of its reach. Use it where
// the secret is held anyway and wiping is cheap. Not thread-safe, as a std::vector is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Overwrites n bytes so that the compiler cannot drop the stores as dead.
void WipeMemory(void* p, size_t n);
// Wipes a string's whole buffer (its capacity, not only its size) and empties it.
void WipeString(std::string& s);

namespace detail {
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    WipeMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
}  // namespace detail

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : v_(n) {}
  SecretBytes(std::span<const uint8_t> b) : v_(b.begin(), b.end()) {}
  SecretBytes(std::initializer_list<uint8_t> b) : v_(b) {}
  explicit SecretBytes(std::string_view s) : v_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      v_ = o.v_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() {
    WipeMemory(v_.data(), v_.capacity());
    v_.clear();
  }
  void resize(size_t n) { v_.resize(n); }
  void assign(std::span<const uint8_t> b) {
    clear();
    v_.assign(b.begin(), b.end());
  }
  template <typename It>
  void assign(It first, It last) {
    clear();
    v_.assign(first, last);
  }

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  uint8_t& operator[](size_t i) { return v_[i]; }
  uint8_t operator[](size_t i) const { return v_[i]; }
  uint8_t* begin() { return v_.data(); }
  uint8_t* end() { return v_.data() + v_.size(); }
  const uint8_t* begin() const { return v_.data(); }
  const uint8_t* end() const { return v_.data() + v_.size(); }
  operator std::span<const uint8_t>() const { return {v_.data(), v_.size()}; }
  operator std::span<uint8_t>() { return {v_.data(), v_.size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(v_.data()), v_.size()}; }
  size_t capacity() const { return v_.capacity(); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.v_ == b.v_; }

 private:
  std::vector<uint8_t, detail::WipingAllocator<uint8_t>> v_;
};

}  // namespace velto
