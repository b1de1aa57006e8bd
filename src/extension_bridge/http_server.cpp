#include "extension_bridge/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <list>

#include "core/files.hpp"
#include "core/text.hpp"

namespace vessa::extension_bridge {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

struct Connection {
  int fd = -1;
  std::string buffer;
  SteadyClock::time_point opened;
  SteadyClock::time_point last_byte;
  bool head_done = false;
  std::size_t body_start = 0;
  std::size_t body_length = 0;
  HttpRequest request;
};

enum class Progress { NeedMore, Complete };

struct Rejection {
  std::uint16_t status;
  std::string message;
};

// Parses the head once it is all there; the body length comes from Content-Length only.
std::expected<void, Rejection> parse_head(Connection& c, std::size_t head_end, const ServerLimits& limits) {
  std::string_view head(c.buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::unexpected(Rejection{400, "malformed request line"});
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.find_first_of(" \t") != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::unexpected(Rejection{400, "malformed request line"});
  }
  c.request.method = std::string(method);
  c.request.target = std::string(target);

  std::optional<std::size_t> content_length;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) {
      return std::unexpected(Rejection{400, "malformed header field"});
    }
    std::string name(field.substr(0, colon));
    std::string value(trim_ows(field.substr(colon + 1)));
    if (iequals(name, "Content-Length")) {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty() ||
          (content_length && *content_length != n)) {
        return std::unexpected(Rejection{400, "invalid Content-Length"});
      }
      content_length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      return std::unexpected(Rejection{400, "request bodies must carry a Content-Length"});
    }
    c.request.headers.emplace_back(std::move(name), std::move(value));
  }
  c.body_length = content_length.value_or(0);
  if (c.body_length > limits.max_body_bytes) {
    return std::unexpected(Rejection{400, "request body too large (limit " + std::to_string(limits.max_body_bytes) +
                                              " bytes)"});
  }
  c.body_start = head_end + 4;
  c.head_done = true;
  return {};
}

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Blocking send with the socket's send time-out; a client that has gone is ignored.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string serialise(const HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.status != 204 && reply.status >= 200) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (reply.status != 204) out += reply.body;
  return out;
}

void finish(Connection& c, const HttpReply& reply, const ServerLimits& limits) {
  set_blocking(c.fd, true);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limits.write_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limits.write_timeout.count() % 1000) * 1000);
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  send_all(c.fd, serialise(reply));
  ::shutdown(c.fd, SHUT_WR);
  ::close(c.fd);
  c.fd = -1;
}

void drop(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

HttpServer::HttpServer(HttpServer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), limits_(other.limits_) {}
HttpServer& HttpServer::operator=(HttpServer&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    limits_ = other.limits_;
  }
  return *this;
}
HttpServer::~HttpServer() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<HttpServer> HttpServer::bind(const std::string& host, std::uint16_t port, ServerLimits limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return core::fail("invalid socket address syntax");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::fail(core::files::os_error_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    int error = errno;
    ::close(fd);
    return core::fail(core::files::os_error_text(error));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return HttpServer(fd, ntohs(bound.sin_port), limits);
}

void HttpServer::run(const Handler& handler, const Rejecter& reject) {
  std::list<Connection> open;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  char chunk[64 * 1024];
  auto wait = std::chrono::milliseconds(1000);
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({fd_, POLLIN, 0});
    for (auto& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      polled.push_back(&c);
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;

    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Connection& c = *polled[i - 1];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        drop(c);
        continue;
      }
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      c.last_byte = SteadyClock::now();
      if (!c.head_done) {
        std::size_t head_end = c.buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) {
          if (c.buffer.size() > limits_.max_header_bytes) finish(c, reject(400, "request head too large"), limits_);
          continue;
        }
        if (head_end > limits_.max_header_bytes) {
          finish(c, reject(400, "request head too large"), limits_);
          continue;
        }
        if (auto parsed = parse_head(c, head_end, limits_); !parsed) {
          finish(c, reject(parsed.error().status, parsed.error().message), limits_);
          continue;
        }
        auto expect = find_header(c.request.headers, "Expect");
        if (expect && iequals(*expect, "100-continue") && c.buffer.size() - c.body_start < c.body_length) {
          send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
      if (c.buffer.size() - c.body_start < c.body_length) continue;
      c.request.body = c.buffer.substr(c.body_start, c.body_length);
      c.buffer.clear();
      c.buffer.shrink_to_fit();
      HttpReply reply;
      try {
        reply = handler(std::move(c.request));
      } catch (...) {
        // The request thread serves the bridge for the life of the process: nothing may end it.
        reply = reject(500, "internal error while serving the request");
      }
      finish(c, reply, limits_);
    }
    // The idle time-out only for connections that had nothing to read: bytes that arrived while a
    // handler ran are read above before their sender is judged idle.
    const auto now = SteadyClock::now();
    wait = std::chrono::milliseconds(1000);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Connection& c = *polled[i - 1];
      if (c.fd < 0) continue;
      auto idle_end = c.last_byte + limits_.idle_timeout;
      auto total_end = c.opened + limits_.request_timeout;
      if (now >= total_end || (!fds[i].revents && now >= idle_end)) {
        drop(c);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(idle_end, total_end) - now);
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    open.remove_if([](const Connection& c) { return c.fd < 0; });

    if (fds[0].revents & POLLIN) {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) break;
        if (open.size() >= limits_.max_connections) {
          drop(open.front());
          open.pop_front();
        }
        Connection c;
        c.fd = client;
        c.opened = c.last_byte = SteadyClock::now();
        open.push_back(std::move(c));
      }
    }
  }
}

}  // namespace vessa::extension_bridge
