#pragma once
// The route handlers behind the router, and the steps they share: bookkeeping, the checks, the body.
#include <expected>
#include <string>

#include "core/json.hpp"
#include "extension_bridge/auth.hpp"
#include "extension_bridge/http_server.hpp"
#include "extension_bridge/replies.hpp"

namespace vessa::extension_bridge {

using Route = HttpReply (*)(const HttpRequest&, const Origin&);

// record_bridge_request, then the extension check; the reply when it rejects.
std::expected<std::string, HttpReply> begin_checked_route(const HttpRequest& request, const Origin& origin);
// record_bridge_request, then authorize_request.
std::expected<std::string, HttpReply> begin_authorized_route(const HttpRequest& request, const Origin& origin);
HttpReply rejection_reply(const AuthRejection& rejection, const Origin& origin);

// The body as UTF-8 text ("stream did not contain valid UTF-8" otherwise).
core::Result<std::string> read_body_text(const HttpRequest& request);

// The body decoded as one object of the shape; 400 with the reading or JSON text otherwise.
template <class T>
std::expected<T, HttpReply> read_payload(const HttpRequest& request, const Origin& origin,
                                         const core::json::Shape<T>& shape) {
  auto text = read_body_text(request);
  if (!text) return std::unexpected(write_error_response(400, origin, text.error()));
  auto payload = core::json::read_record_text(*text, shape);
  if (!payload) return std::unexpected(write_error_response(400, origin, payload.error()));
  return std::move(*payload);
}

// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I";
// empty for valid text.
std::string utf8_error_text(std::string_view bytes);

// The listening endpoint, "http://127.0.0.1:<port>".
std::string bridge_endpoint();

HttpReply handle_ping(const HttpRequest&, const Origin&);
HttpReply handle_article_capture(const HttpRequest&, const Origin&);
HttpReply handle_paper_capture(const HttpRequest&, const Origin&);
HttpReply handle_book_capture(const HttpRequest&, const Origin&);
HttpReply handle_clip(const HttpRequest&, const Origin&);
HttpReply handle_clip_to_viewpoint(const HttpRequest&, const Origin&);

}  // namespace vessa::extension_bridge
