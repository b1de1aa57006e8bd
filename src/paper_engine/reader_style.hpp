#pragma once
// The reader page's look: one stylesheet, put inline into the page's head when the page is served (the
// page's own policy allows inline styles only, and the stored page stays as the emitter wrote it).
#include <string>
#include <string_view>

namespace vessa::paper_engine::reader_style {

enum class Theme { System, Light, Dark };

// "light" and "dark" pick a palette; anything else follows the system's preference.
Theme theme_from_query(std::string_view query);

// The page with the stylesheet inserted just before its "</head>"; a page without one is returned as it is.
std::string styled_page(std::string page, Theme theme);

}  // namespace vessa::paper_engine::reader_style
