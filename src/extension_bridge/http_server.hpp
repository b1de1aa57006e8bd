#pragma once
// The bridge's HTTP/1.1 layer on plain sockets: one thread reads every open connection (so a slow or
// silent client never holds the others), and hands each complete request to one handler at a time,
// in the order the requests completed. A request's head is judged before its body is read, so a
// request that will be refused never has its body held. Every connection is closed after its answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"

namespace vessa::extension_bridge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and optional query, as sent
  HeaderList headers;  // in arrival order
  std::string body;
};

struct HttpReply {
  std::uint16_t status = 200;
  std::string body;
  HeaderList headers;
};

struct ServerLimits {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 64 * 1024 * 1024;         // larger: 413
  std::size_t max_held_body_bytes = 160 * 1024 * 1024;   // bodies being read, all connections together: 503
  // Further connections wait in the listen queue; when it is full, a connection that has sent
  // nothing for `evict_idle` (or is older than `evict_age`) is closed to make room.
  std::size_t max_connections = 256;
  int listen_backlog = 4096;
  std::chrono::milliseconds evict_idle{1000};
  std::chrono::milliseconds evict_age{10000};
  std::chrono::milliseconds idle_timeout{5000};          // no byte for this long: dropped
  std::chrono::milliseconds request_timeout{30000};      // a whole request must arrive within this
  std::chrono::milliseconds write_timeout{10000};
  // After an answer given before the body was read, the rest of it is read and dropped while it keeps
  // coming (until the client is silent for `linger`, at most `request_timeout`), so the client sees
  // the answer rather than a reset connection.
  std::chrono::milliseconds linger{1000};
};

// What to do with a request whose head has arrived.
struct HeadDecision {
  enum class Kind { ReadBody, Answer, Wait };
  Kind kind = Kind::ReadBody;
  HttpReply reply;                                // Answer
  std::chrono::steady_clock::time_point until{};  // Wait: the head is judged again then (resumed)
  static HeadDecision read_body() { return {}; }
  static HeadDecision answer(HttpReply reply) { return {Kind::Answer, std::move(reply), {}}; }
  static HeadDecision wait(std::chrono::steady_clock::time_point until) { return {Kind::Wait, {}, until}; }
};

// The value of the first header whose name equals `name` ignoring ASCII case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(HttpRequest&&)>;
  // Answers a request that cannot be read (bad framing, too large) before any handler sees it; the
  // head is empty when it could not be parsed.
  using Rejecter = std::function<HttpReply(std::uint16_t status, const std::string& message, const HttpRequest& head)>;
  // Judges a request's head (its body still empty); `resumed` after a Wait.
  using HeadCheck = std::function<HeadDecision(const HttpRequest& head, bool resumed)>;

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds an IPv4 address ("127.0.0.1") and port (0: any free port). The error is the system's text.
  static core::Result<HttpServer> bind(const std::string& host, std::uint16_t port, ServerLimits limits = {});
  std::uint16_t port() const { return port_; }

  // Serves until the listening socket fails; in the program that never happens.
  void run(const Handler& handler, const Rejecter& reject, const HeadCheck& check_head = {});

 private:
  HttpServer(core::files::UniqueFd fd, std::uint16_t port, ServerLimits limits)
      : fd_(std::move(fd)), port_(port), limits_(limits) {}
  core::files::UniqueFd fd_;
  std::uint16_t port_ = 0;
  ServerLimits limits_;
};

std::string_view reason_phrase(std::uint16_t status);

}  // namespace vessa::extension_bridge
