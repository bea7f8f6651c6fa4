// Idle connections kept for reuse, per scheme, host and port.
#include <sys/socket.h>

#include <cerrno>

#include "http/internal.h"

namespace velto::http::detail {

bool Conn::LooksAlive() {
  StreamSocket& s = socket();
  if (!s.is_open()) return false;
  // Bytes left over from the last reply, or any that arrived since, mean the stream is no
  // longer in step with the requests.
  if (buffer.size() != 0) return false;
  char b;
  ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<Conn> Pool::Take(const std::string& key, const asio::execution_context* owner,
                                 MonoTime now, Duration idle_timeout) {
  std::vector<std::unique_ptr<Conn>> dead;  // closed outside the lock
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& q = it->second;
    for (auto c = q.end(); c != q.begin();) {
      --c;
      // Sockets serve only the io_context that made them.
      if (&asio::query((*c)->socket().get_executor(), asio::execution::context) != owner) continue;
      bool expired = idle_timeout > Duration::zero() && now - (*c)->idle_since > idle_timeout;
      std::unique_ptr<Conn> conn = std::move(*c);
      c = q.erase(c);
      --total_;
      if (expired || !conn->LooksAlive()) {
        dead.push_back(std::move(conn));
        continue;
      }
      found = std::move(conn);
      break;
    }
    if (q.empty()) idle_.erase(it);
  }
  return found;
}

void Pool::Put(std::unique_ptr<Conn> conn, MonoTime now, size_t max_per_host, size_t max_total) {
  std::unique_ptr<Conn> evicted;
  std::lock_guard lk(mu_);
  if (max_per_host == 0 || max_total == 0) return;
  auto& q = idle_[conn->key];
  if (q.size() >= max_per_host) return;  // enough kept for this host: this one closes
  if (total_ >= max_total) {
    // Make room by closing the connection idle longest.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == idle_.end() ||
          it->second.front()->idle_since < oldest->second.front()->idle_since) {
        oldest = it;
      }
    }
    if (oldest != idle_.end()) {
      evicted = std::move(oldest->second.front());
      oldest->second.pop_front();
      --total_;
      if (oldest->second.empty() && &oldest->second != &q) idle_.erase(oldest);
    }
  }
  conn->idle_since = now;
  q.push_back(std::move(conn));
  ++total_;
}

void Pool::CloseAll() {
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> all;
  std::lock_guard lk(mu_);
  all.swap(idle_);
  total_ = 0;
}

size_t Pool::Size() {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace velto::http::detail
