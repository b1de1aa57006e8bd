#pragma once
// Blocking HTTP client (libcurl, TLS).
#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vessa::core::http {
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  bool follow_redirects = true;
  // Ask for a compressed body (gzip, deflate, br) and hand back the decoded bytes.
  bool accept_compressed = false;
  // Where an address named by outside input may lead. Public: every connection (the first and each
  // after a redirect) goes only to a public address, checked on the resolved address itself, and no
  // proxy is used; loopback, private, link-local, shared, multicast and reserved ranges are refused.
  // PublicOrLoopback also lets loopback through (for tests that stand services up on 127.0.0.1).
  enum class Destinations { Any, Public, PublicOrLoopback };
  Destinations destinations = Destinations::Any;
};
struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};
// Whether an IPv4 or IPv6 socket address is a public one (see Request::destinations); loopback
// counts as allowed when `loopback_ok`.
bool is_public_address(const ::sockaddr* address, bool loopback_ok = false);
// The reason phrase of a status code ("Not Found"), or "" for an unusual code. 413 is named
// "Payload Too Large", as client libraries print it in their error texts.
std::string_view reason_phrase(long status);
// The status code with its reason phrase: "404 Not Found" (the bare number for unusual codes).
std::string status_text(long status);
// Transport failures (no connection, timeout, TLS) are errors; any HTTP status is a Response.
Result<Response> send(const Request& request);
// As send, but stops reading after `max_body + 1` bytes: then `*over_limit` is set and the body holds
// those bytes (the answer's length is unknown beyond them unless its Content-Length says).
Result<Response> send_capped(const Request& request, std::size_t max_body, bool* over_limit);
// Streams the body into a file; `progress(received, total_or_0)` may be empty.
Result<long> download_to_file(const Request& request, const std::filesystem::path& target,
                              const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});

// A streamed transfer for callers that handle the body chunk by chunk.
struct StreamHandlers {
  // Called once before the first chunk (or after the transfer when the body is empty) with the final
  // answer's status and headers; an error aborts the transfer and becomes the result.
  std::function<Status(const Response& head)> on_head;
  // Each received chunk; an error aborts the transfer and becomes the result.
  std::function<Status(std::string_view chunk)> on_chunk;
  // When no byte arrives for this long (counted from the request and afresh after every chunk), the
  // transfer fails with `stall_text`. Zero: no such limit.
  std::chrono::milliseconds stall{0};
  std::string stall_text;
};
// The final answer's status and headers (no body); transport failures and the handlers' errors fail.
Result<Response> stream(const Request& request, const StreamHandlers& handlers);
}  // namespace vessa::core::http
