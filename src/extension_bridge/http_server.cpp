#include "extension_bridge/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <list>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"

namespace vessa::extension_bridge {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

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

// The end of a request head: the offset past the empty line that closes it, lines ending in CRLF or
// in a bare LF (RFC 9112 lets a server take either); npos while it has not arrived.
std::size_t head_end(std::string_view buffer, std::size_t& line_break_at) {
  for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
      line_break_at = i;
      return i + 2;
    }
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
      line_break_at = i;
      return i + 3;
    }
  }
  return std::string_view::npos;
}

// One line of the buffer from `pos`, without its CRLF or LF; npos in `next` while it is incomplete.
std::string_view take_line(std::string_view buffer, std::size_t pos, std::size_t& next) {
  std::size_t lf = buffer.find('\n', pos);
  if (lf == std::string_view::npos) {
    next = std::string_view::npos;
    return {};
  }
  next = lf + 1;
  std::string_view line = buffer.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

enum class State { Head, Waiting, Body, Linger, Closed };

struct Rejection {
  std::uint16_t status;
  std::string message;
};

struct Connection {
  core::files::UniqueFd fd;
  State state = State::Head;
  std::string buffer;  // the head while it arrives; then raw chunked framing not yet decoded
  TimePoint opened;
  TimePoint last_byte;
  TimePoint wake;      // Waiting: when the head is judged again; Linger: when the connection closes
  HttpRequest request;
  bool head_only = false;  // a HEAD request: answers carry no body
  bool chunked = false;
  std::size_t body_length = 0;  // Content-Length
  std::size_t reserved = 0;     // bytes counted against the held-body limit
  // Chunked framing: the bytes left of the current chunk's data, and where the decoder stands.
  enum class Chunk { Size, Data, DataEnd, Trailer } chunk = Chunk::Size;
  std::size_t chunk_left = 0;
  std::size_t trailer_bytes = 0;
};

// Parses the head: request line, fields, framing of the body. Fields are kept in arrival order.
std::expected<void, Rejection> parse_head(Connection& c, std::string_view head) {
  std::size_t pos = 0;
  std::size_t next = 0;
  // RFC 9112: empty lines before the request line are ignored.
  std::string_view line = take_line(head, pos, next);
  while (line.empty() && next != std::string_view::npos && next < head.size()) {
    pos = next;
    line = take_line(head, pos, next);
  }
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
  c.head_only = method == "HEAD";

  std::optional<std::size_t> content_length;
  std::optional<std::string> transfer_encoding;
  int hosts = 0;
  pos = next;
  while (pos != std::string_view::npos && pos < head.size()) {
    std::string_view field = take_line(head, pos, next);
    pos = next;
    if (field.empty()) break;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) {
      return std::unexpected(Rejection{400, "malformed header field"});
    }
    std::string name(field.substr(0, colon));
    std::string value(trim_ows(field.substr(colon + 1)));
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
      return std::unexpected(Rejection{400, "malformed header field"});
    }
    if (iequals(name, "Content-Length")) {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty() ||
          (content_length && *content_length != n)) {
        return std::unexpected(Rejection{400, "invalid Content-Length"});
      }
      content_length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      transfer_encoding = transfer_encoding ? *transfer_encoding + ", " + value : value;
    } else if (iequals(name, "Host")) {
      ++hosts;
    }
    c.request.headers.emplace_back(std::move(name), std::move(value));
  }
  // RFC 9112 3.2: an HTTP/1.1 request names exactly one Host.
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) {
    return std::unexpected(Rejection{400, hosts ? "more than one Host header" : "missing Host header"});
  }
  if (transfer_encoding) {
    // Both framings at once is how requests are smuggled past a reader that takes the other one.
    if (content_length) return std::unexpected(Rejection{400, "request carries both Transfer-Encoding and Content-Length"});
    if (!iequals(*transfer_encoding, "chunked")) {
      return std::unexpected(Rejection{501, "unsupported Transfer-Encoding (only chunked is accepted)"});
    }
    c.chunked = true;
  }
  c.body_length = content_length.value_or(0);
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

std::string serialise(const HttpReply& reply, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.status != 204 && reply.status >= 200) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // A HEAD answer tells the length of the body it leaves out.
  if (reply.status != 204 && !head_only) out += reply.body;
  return out;
}

class Loop {
 public:
  Loop(int listener, const ServerLimits& limits, const HttpServer::Handler& handler, const HttpServer::Rejecter& reject,
       const HttpServer::HeadCheck& check_head)
      : listener_(listener), limits_(limits), handler_(handler), reject_(reject), check_head_(check_head) {}

  void run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (;;) {
      TimePoint now = SteadyClock::now();
      fds.clear();
      polled.clear();
      const bool listening = now >= accept_paused_until_;
      fds.push_back({listener_, static_cast<short>(listening ? POLLIN : 0), 0});
      TimePoint deadline = now + std::chrono::seconds(1);
      if (!listening) deadline = std::min(deadline, accept_paused_until_);
      for (auto& c : open_) {
        if (c.state == State::Waiting) {
          deadline = std::min(deadline, c.wake);
          continue;
        }
        fds.push_back({c.fd.get(), POLLIN, 0});
        polled.push_back(&c);
        deadline = std::min(deadline, c.state == State::Linger ? std::min(c.wake, c.last_byte + limits_.linger)
                                                               : std::min(c.last_byte + limits_.idle_timeout,
                                                                          c.opened + limits_.request_timeout));
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;

      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents) read_from(*polled[i - 1]);
      }
      now = SteadyClock::now();
      for (auto& c : open_) {
        if (c.state == State::Waiting && now >= c.wake) judge_head(c, true);
      }
      // Time-outs only for connections that had nothing to read: bytes that arrived while a handler
      // ran are read above before their sender is judged idle.
      now = SteadyClock::now();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Connection& c = *polled[i - 1];
        if (c.state == State::Closed) continue;
        if (c.state == State::Linger) {
          if (now >= c.wake || (!fds[i].revents && now >= c.last_byte + limits_.linger)) close(c);
          continue;
        }
        if (c.state == State::Waiting) continue;
        if (now >= c.opened + limits_.request_timeout || (!fds[i].revents && now >= c.last_byte + limits_.idle_timeout)) {
          close(c);
        }
      }
      open_.remove_if([](const Connection& c) { return c.state == State::Closed; });
      if (fds[0].revents & POLLIN) accept_waiting();
    }
  }

 private:
  void accept_waiting() {
    for (;;) {
      if (open_.size() >= limits_.max_connections && !evict_one()) {
        // Full of connections that are all busy: the rest wait in the listen queue until one closes
        // (close() resumes accepting) or one has been silent long enough to make room.
        accept_paused_until_ = SteadyClock::now() + limits_.evict_idle / 4;
        return;
      }
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: try again once a connection has closed, not in a busy loop.
          accept_paused_until_ = SteadyClock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      Connection c;
      c.fd.reset(client);
      c.opened = c.last_byte = SteadyClock::now();
      open_.push_back(std::move(c));
    }
  }

  // Makes room by closing the connection that has kept the bridge waiting longest: silent for
  // evict_idle, or open past evict_age without a complete request. A connection whose request has
  // arrived is never chosen: its bytes are read before any connection is accepted.
  bool evict_one() {
    const TimePoint now = SteadyClock::now();
    Connection* victim = nullptr;
    for (auto& c : open_) {
      if (c.state != State::Head && c.state != State::Body && c.state != State::Linger) continue;
      const bool stale = c.state == State::Linger || now - c.last_byte >= limits_.evict_idle ||
                         now - c.opened >= limits_.evict_age;
      if (stale && (!victim || c.last_byte < victim->last_byte)) victim = &c;
    }
    if (!victim) return false;
    close(*victim);
    open_.remove_if([](const Connection& c) { return c.state == State::Closed; });
    return true;
  }

  void close(Connection& c) {
    if (c.fd) {
      c.fd.reset();
      accept_paused_until_ = {};
    }
    held_ -= c.reserved;
    c.reserved = 0;
    c.state = State::Closed;
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.request = HttpRequest{};
  }

  void answer(Connection& c, const HttpReply& reply, bool body_unread) {
    set_blocking(c.fd.get(), true);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limits_.write_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limits_.write_timeout.count() % 1000) * 1000);
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    send_all(c.fd.get(), serialise(reply, c.head_only));
    ::shutdown(c.fd.get(), SHUT_WR);
    if (!body_unread) {
      close(c);
      return;
    }
    // Closing with unread bytes would reset the connection and could cost the client the answer.
    set_blocking(c.fd.get(), false);
    held_ -= c.reserved;
    c.reserved = 0;
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.request = HttpRequest{};
    c.state = State::Linger;
    c.last_byte = SteadyClock::now();
    c.wake = c.last_byte + limits_.request_timeout;
  }

  // Before the head is parsed the answer knows nothing of the request; after it, the rejecter may
  // use its headers (the Origin for the CORS rule).
  void reject(Connection& c, std::uint16_t status, const std::string& message) {
    answer(c, reject_(status, message, c.state == State::Head ? HttpRequest{} : c.request), true);
  }

  void read_from(Connection& c) {
    if (c.state == State::Closed || c.state == State::Waiting) return;
    ssize_t n = ::recv(c.fd.get(), chunk_, sizeof chunk_, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      close(c);
      return;
    }
    c.last_byte = SteadyClock::now();
    std::string_view data(chunk_, static_cast<std::size_t>(n));
    switch (c.state) {
      case State::Linger:
        return;  // dropped
      case State::Head: {
        c.buffer.append(data);
        std::size_t line_break = 0;
        std::size_t end = head_end(c.buffer, line_break);
        if (end == std::string::npos) {
          if (c.buffer.size() > limits_.max_header_bytes) reject(c, 400, "request head too large");
          return;
        }
        if (line_break > limits_.max_header_bytes) {
          reject(c, 400, "request head too large");
          return;
        }
        if (auto parsed = parse_head(c, std::string_view(c.buffer).substr(0, end)); !parsed) {
          reject(c, parsed.error().status, parsed.error().message);
          return;
        }
        c.buffer.erase(0, end);
        c.state = State::Body;  // the head is parsed; judge_head decides whether the body is read
        judge_head(c, false);
        return;
      }
      case State::Body:
        take_body(c, data);
        return;
      default:
        return;
    }
  }

  // The head check, then the body limits; what arrived of the body after the head is taken at once.
  void judge_head(Connection& c, bool resumed) {
    if (check_head_) {
      HeadDecision decision;
      try {
        decision = check_head_(c.request, resumed);
      } catch (...) {
        decision = HeadDecision::answer(reject_(500, "internal error while serving the request", c.request));
      }
      if (decision.kind == HeadDecision::Kind::Answer) {
        answer(c, decision.reply, true);
        return;
      }
      if (decision.kind == HeadDecision::Kind::Wait) {
        c.state = State::Waiting;
        c.wake = decision.until;
        return;
      }
    }
    if (!c.chunked) {
      if (c.body_length > limits_.max_body_bytes) {
        reject(c, 413, "request body too large (limit " + std::to_string(limits_.max_body_bytes) + " bytes)");
        return;
      }
      if (!reserve(c, c.body_length)) return;
      c.request.body.reserve(c.body_length);
    }
    c.state = State::Body;
    auto expect = find_header(c.request.headers, "Expect");
    if (expect && iequals(*expect, "100-continue") && (c.chunked || c.buffer.size() < c.body_length)) {
      send_all(c.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::string early;
    early.swap(c.buffer);
    take_body(c, early);
  }

  // Counts `bytes` more against the limit on bodies held; a 503 when they do not fit.
  bool reserve(Connection& c, std::size_t bytes) {
    if (bytes > limits_.max_held_body_bytes - held_) {
      reject(c, 503, "the bridge is busy receiving other requests; try again shortly");
      return false;
    }
    held_ += bytes;
    c.reserved += bytes;
    return true;
  }

  void take_body(Connection& c, std::string_view data) {
    if (!c.chunked) {
      std::size_t room = c.body_length - c.request.body.size();
      c.request.body.append(data.substr(0, room));  // bytes past the body are not ours to read
      if (c.request.body.size() == c.body_length) complete(c);
      return;
    }
    c.buffer.append(data);
    std::size_t pos = 0;
    std::string_view buffer = c.buffer;
    for (;;) {
      if (c.chunk == Connection::Chunk::Data) {
        std::size_t take = std::min(c.chunk_left, buffer.size() - pos);
        c.request.body.append(buffer.substr(pos, take));
        pos += take;
        c.chunk_left -= take;
        if (c.chunk_left > 0) break;
        c.chunk = Connection::Chunk::DataEnd;
        continue;
      }
      std::size_t next = 0;
      std::string_view line = take_line(buffer, pos, next);
      if (next == std::string_view::npos) {
        if (buffer.size() - pos > limits_.max_header_bytes) return reject(c, 400, "malformed chunked body");
        break;
      }
      pos = next;
      if (c.chunk == Connection::Chunk::DataEnd) {
        if (!line.empty()) return reject(c, 400, "malformed chunked body");
        c.chunk = Connection::Chunk::Size;
        continue;
      }
      if (c.chunk == Connection::Chunk::Trailer) {
        c.trailer_bytes += line.size();
        if (c.trailer_bytes > limits_.max_header_bytes) return reject(c, 400, "malformed chunked body");
        if (line.empty()) {
          c.buffer.clear();
          return complete(c);
        }
        continue;
      }
      // A size line: hexadecimal digits, then optional extensions after ';'.
      std::string_view digits = trim_ows(line.substr(0, line.find(';')));
      std::size_t size = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
        return reject(c, 400, "malformed chunked body");
      }
      if (size == 0) {
        c.chunk = Connection::Chunk::Trailer;
        continue;
      }
      if (size > limits_.max_body_bytes - c.request.body.size()) {
        return reject(c, 413, "request body too large (limit " + std::to_string(limits_.max_body_bytes) + " bytes)");
      }
      if (!reserve(c, size)) return;
      c.chunk_left = size;
      c.chunk = Connection::Chunk::Data;
    }
    c.buffer.erase(0, pos);
  }

  void complete(Connection& c) {
    HttpReply reply;
    HttpRequest request = std::move(c.request);
    const HttpRequest head{request.method, request.target, request.headers, {}};
    try {
      reply = handler_(std::move(request));
    } catch (...) {
      // The request thread serves the bridge for the life of the process: nothing may end it.
      reply = reject_(500, "internal error while serving the request", head);
    }
    answer(c, reply, false);
  }

  int listener_;
  const ServerLimits& limits_;
  const HttpServer::Handler& handler_;
  const HttpServer::Rejecter& reject_;
  const HttpServer::HeadCheck& check_head_;
  std::list<Connection> open_;
  std::size_t held_ = 0;
  TimePoint accept_paused_until_{};
  char chunk_[64 * 1024];
};

}  // namespace

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  // The bridge's own answers name 413 by its current standard name; clients' error texts keep the older one.
  if (status == 413) return "Content Too Large";
  auto phrase = core::http::reason_phrase(status);
  return phrase.empty() ? std::string_view("Unknown") : phrase;
}

HttpServer::HttpServer(HttpServer&& other) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&& other) noexcept = default;
HttpServer::~HttpServer() = default;

core::Result<HttpServer> HttpServer::bind(const std::string& host, std::uint16_t port, ServerLimits limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return core::fail("invalid socket address syntax");
  }
  core::files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::fail(core::files::os_error_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), limits.listen_backlog) != 0) {
    return core::fail(core::files::os_error_text(errno));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t bound_port = ntohs(bound.sin_port);
  return HttpServer(std::move(fd), bound_port, limits);
}

void HttpServer::run(const Handler& handler, const Rejecter& reject, const HeadCheck& check_head) {
  Loop(fd_.get(), limits_, handler, reject, check_head).run();
}

}  // namespace vessa::extension_bridge
