// HTML to plain text and HTML to Markdown over arbitrary markup and wrap widths.
#include <cstdint>
#include <string_view>

#include "core/html_text.hpp"
#include "extension_bridge/html_markdown.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vessa::fuzz::Input input(data, size);
  const std::size_t width = input.byte();  // 0 and tiny widths are the interesting ones
  const std::string_view html = input.rest();
  (void)vessa::core::html_to_text(html, width);
  (void)vessa::extension_bridge::html_to_markdown(html, width == 0 ? vessa::extension_bridge::kMarkdownWrapColumns : width);
  return 0;
}
