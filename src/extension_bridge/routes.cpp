/*
 * Holds the opening steps that route handlers share: count the request, check the caller, and read
 * the body as text. A begin function yields either the extension id or a finished rejection reply,
 * which the handler returns unchanged.
 */
#include "extension_bridge/routes.hpp"

#include "core/text.hpp"

namespace vessa::extension_bridge {

HttpReply rejection_reply(const AuthRejection& rejection, const Origin& origin) {
  return write_error_response(rejection.status, origin, rejection.message);
}

std::expected<std::string, HttpReply> begin_checked_route(const HttpRequest& request, const Origin& origin) {
  // Recorded before the check, so rejected requests also update the last request time.
  record_bridge_request();
  auto id = check_extension(request);
  if (!id) return std::unexpected(rejection_reply(id.error(), origin));
  return *id;
}

std::expected<std::string, HttpReply> begin_authorized_route(const HttpRequest& request, const Origin& origin) {
  record_bridge_request();
  auto id = authorize_request(request);
  if (!id) return std::unexpected(rejection_reply(id.error(), origin));
  return *id;
}

core::Result<std::string> read_body_text(const HttpRequest& request) {
  if (!core::text::is_valid_utf8(request.body)) return core::fail("stream did not contain valid UTF-8");
  return request.body;
}

// Walks the bytes one sequence at a time and describes the first bad one. E2 82 41 gives an
// invalid sequence of 2 bytes from index 0, while E2 82 at the end of the input is incomplete.
std::string utf8_error_text(std::string_view bytes) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  while (i < n) {
    unsigned char c = s[i];
    // The count of continuation bytes the lead byte calls for; 99 marks a byte that cannot start a
    // sequence, such as 0x80 or 0xC0.
    std::size_t need = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2
                                 : (c >= 0xF0 && c <= 0xF4) ? 3 : 99;
    if (need == 99) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    std::size_t good = 1;
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char d = s[i + k];
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte has narrower limits: they exclude overlong forms (E0, F0), surrogates
      // (ED) and values above U+10FFFF (F4).
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) {
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
      }
      ++good;
    }
    i += need + 1;
  }
  return {};
}

}  // namespace vessa::extension_bridge
