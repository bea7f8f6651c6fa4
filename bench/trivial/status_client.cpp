// The reference of the status command benchmark: a C++ program (libc only) that sends the same
// GET "/v1/status" on the control socket given as its argument and prints the reply's body.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, argv[1], sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
  const char req[] =
      "GET /v1/status HTTP/1.1\r\nHost: velto-control\r\nX-Velto-Control-Version: 1\r\n"
      "Connection: close\r\n\r\n";
  if (write(fd, req, sizeof(req) - 1) != static_cast<ssize_t>(sizeof(req) - 1)) return 1;
  std::string reply;
  char buf[16384];
  size_t body_at = std::string::npos, length = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (body_at == std::string::npos && (body_at = reply.find("\r\n\r\n")) != std::string::npos) {
      body_at += 4;
      const char* cl = strcasestr(reply.c_str(), "\r\nContent-Length:");
      if (cl != nullptr) length = std::strtoul(cl + 17, nullptr, 10);
    }
    if (body_at != std::string::npos && length > 0 && reply.size() >= body_at + length) break;
  }
  close(fd);
  if (body_at == std::string::npos || reply.compare(0, 12, "HTTP/1.1 200") != 0) return 1;
  std::fwrite(reply.data() + body_at, 1, reply.size() - body_at, stdout);
  return 0;
}
