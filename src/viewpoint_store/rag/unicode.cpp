#include "viewpoint_store/rag/unicode.hpp"

#include "core/text.hpp"

namespace vessa::viewpoint_store::rag::unicode {

std::string collapse_white_space(std::string_view text, std::size_t max_chars) {
  std::string out;
  bool pending_space = false;
  std::size_t count = 0;
  for (char32_t c : core::text::decode_utf8(text)) {
    if (count >= max_chars) break;
    if (core::text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      if (++count >= max_chars) break;
    }
    pending_space = false;
    core::text::append_utf8(out, c);
    ++count;
  }
  return out;
}

}  // namespace vessa::viewpoint_store::rag::unicode
