#include "desktop_shell/export_names.hpp"

#include "core/text.hpp"

namespace vessa::desktop_shell {

std::string slugify(std::string_view text) {
  std::u32string kept;
  bool last_separator = false;
  for (char32_t c : core::text::decode_utf8(text)) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= 0x4E00 && c <= 0x9FA5);
    if (keep) {
      kept.push_back(c);
      last_separator = false;
    } else if (!last_separator) {
      kept.push_back(U'-');
      last_separator = true;
    }
  }
  std::size_t start = kept.find_first_not_of(U'-');
  if (start == std::u32string::npos) return {};
  std::size_t end = kept.find_last_not_of(U'-');
  std::u32string trimmed = kept.substr(start, end - start + 1);
  if (trimmed.size() > 48) trimmed.resize(48);
  return core::text::encode_utf8(trimmed);
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vessa::desktop_shell
