/*
 * Gives a paper's HTML page its look for the reader. The theme is read from the query string, and
 * the matching palette is put into the page's head together with one shared set of rules. The
 * palettes define CSS variables and the rules refer to them, so changing the theme swaps colours
 * without touching the layout. An explicitly dark page also gets an attribute on its root element,
 * which switches on the rules for images.
 */
#include "paper_engine/reader_style.hpp"

namespace vessa::paper_engine::reader_style {
namespace {

// Palettes match the window's (frontend/app/assets/style.css), so the reader sits inside it unnoticed.
constexpr std::string_view kLight =
    ":root{--r-bg:#ffffff;--r-text:#1f2328;--r-muted:#5c636e;--r-line:#d5d1c8;--r-rule:#1f2328;"
    "--r-panel:#f6f5f2;--r-accent:#3b5bdb;color-scheme:light}";
// Must define the same variable names as the light palette: the rules use them without fallback
// values, and in the system theme this block overrides the light one name by name.
constexpr std::string_view kDark =
    ":root{--r-bg:#1e2128;--r-text:#e6e8ec;--r-muted:#a3abb6;--r-line:#3b4150;--r-rule:#c9ced6;"
    "--r-panel:#262a33;--r-accent:#8da2fb;color-scheme:dark}";

// Colours come from the palette variables, except the white put behind pictures on a dark page.
// Formula images are inverted there instead: invert(.9) turns black ink into a light grey of about
// 90% and white paper into a dark one of about 10%. The [lang|=zh] rules come last and match "zh"
// as well as tags such as "zh-CN"; they drop justified text and italic headings for Chinese.
constexpr std::string_view kRules = R"CSS(
html{background:var(--r-bg)}
body{margin:0;background:var(--r-bg);color:var(--r-text);
font:17px/1.65 "Noto Serif","DejaVu Serif","Noto Serif CJK SC","WenQuanYi Micro Hei",serif;
-webkit-text-size-adjust:100%;text-rendering:optimizeLegibility}
.ltx_page_content{max-width:46em;margin:0 auto;padding:2.2em 1.6em 4em}
a{color:var(--r-accent);text-decoration:none}a:hover{text-decoration:underline}
.ltx_title{font-family:"Noto Sans","DejaVu Sans","Noto Sans CJK SC","WenQuanYi Micro Hei",sans-serif;
line-height:1.3;font-weight:650;margin:1.6em 0 .6em}
.ltx_title_document{font-size:1.75em;margin:0 0 .5em;text-align:center}
.ltx_section>.ltx_title{font-size:1.35em;border-bottom:1px solid var(--r-line);padding-bottom:.2em}
.ltx_subsection>.ltx_title{font-size:1.15em}
.ltx_subsubsection>.ltx_title{font-size:1em;font-style:italic}
.ltx_title .ltx_tag{margin-right:.6em;color:var(--r-muted)}
.ltx_authors{text-align:center;color:var(--r-muted);margin:0 0 1.6em}
.ltx_creator{display:inline-block;margin:0 .8em}
.ltx_abstract{margin:1.5em 1.5em 2em;font-size:.95em}
.ltx_title_abstract{font-size:1em;text-align:center;text-transform:uppercase;letter-spacing:.06em}
.ltx_para{margin:0 0 .9em}
.ltx_p{margin:0;text-align:justify;hyphens:auto;overflow-wrap:anywhere}
.ltx_itemize,.ltx_enumerate{margin:.4em 0 .9em;padding-left:1.8em}
.ltx_item{margin:.2em 0}
.ltx_tag_item{margin-right:.4em}
.ltx_role_footnote{font-size:.85em;color:var(--r-muted)}
.ltx_para.ltx_role_footnote{border-top:1px solid var(--r-line);padding-top:.4em;margin-top:1.2em}
.ltx_tag_note{vertical-align:super;font-size:.75em;margin-right:.2em}
.ltx_figure,.ltx_table{margin:1.6em 0;text-align:center}
.ltx_graphics{max-width:100%;height:auto}
:root[data-reader-theme=dark] .ltx_graphics:not(.ltx_formula_img){background:#fff;border-radius:3px}
.ltx_caption{font-size:.9em;color:var(--r-muted);margin:.6em auto 0;max-width:40em;text-align:left}
.ltx_caption .ltx_tag{font-weight:650;color:var(--r-text);margin-right:.4em}
.ltx_tabular{border-collapse:collapse;margin:.4em auto;font-size:.9em;
font-variant-numeric:tabular-nums;border-top:2px solid var(--r-rule);border-bottom:2px solid var(--r-rule)}
.ltx_thead{border-bottom:1px solid var(--r-rule)}
.ltx_td{padding:.3em .7em;vertical-align:top;border-bottom:1px solid var(--r-line)}
.ltx_tbody .ltx_tr:last-child .ltx_td{border-bottom:none}
.ltx_thead .ltx_td{font-weight:650}
.ltx_align_left{text-align:left}.ltx_align_right{text-align:right}.ltx_centering{margin-left:auto;margin-right:auto}
.ltx_table{overflow-x:auto}
.ltx_equation{margin:1.1em auto;border-collapse:collapse}
.ltx_eqn_cell{padding:0 .4em}.ltx_eqn_eqno{color:var(--r-muted);white-space:nowrap}
.ltx_formula_img{max-width:100%;vertical-align:middle}
:root[data-reader-theme=dark] .ltx_formula_img{filter:invert(.9)}
.ltx_Math{font-family:"DejaVu Serif",serif;font-style:italic}
.ltx_listing{font:.85em/1.5 "DejaVu Sans Mono","Noto Sans Mono CJK SC",monospace;background:var(--r-panel);
border:1px solid var(--r-line);border-radius:4px;padding:.8em 1em;overflow-x:auto;white-space:pre;text-align:left}
.ltx_listing_caption{text-align:left}
.ltx_bibliography{font-size:.9em}
.ltx_biblist{list-style:none;padding-left:0}
.ltx_bibitem{margin:.35em 0;padding-left:2.4em;text-indent:-2.4em}
.ltx_tag_bibitem{color:var(--r-muted);margin-right:.5em}
[lang|=zh] .ltx_p{text-align:left;line-break:strict}
[lang|=zh] .ltx_title_subsubsection{font-style:normal}
)CSS";

}  // namespace

// Compares whole pairs, and the first one that matches wins. For "page=2&theme=dark" the first
// pair ends at 6, the search resumes at 7 and finds the dark theme. The query must come without
// its leading "?", which would stick to the first pair. An empty query, or an unknown value such
// as "theme=blue", leaves the choice to the system.
Theme theme_from_query(std::string_view query) {
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (pair == "theme=light") return Theme::Light;
    if (pair == "theme=dark") return Theme::Dark;
    start = end + 1;
  }
  return Theme::System;
}

std::string styled_page(std::string page, Theme theme) {
  // Without a closing head tag there is no place for the style, so the page goes back unchanged.
  if (page.find("</head>") == std::string::npos) return page;
  std::string style = "<style>";
  if (theme == Theme::Dark) {
    style.append(kDark);
  } else {
    style.append(kLight);
    // The dark block has to follow the light one: a media query adds no weight to a selector, so
    // of two equal :root rules the later wins.
    if (theme == Theme::System) style.append("@media (prefers-color-scheme:dark){").append(kDark).append("}");
  }
  style.append(kRules).append("</style>");
  if (theme == Theme::Dark) {
    // Pictures and formula images are drawn for white paper; the dark-only rules that keep them
    // readable key on this attribute of the root element.
    const std::size_t html = page.find("<html");
    // Accepted only ahead of the end of the head, so the same text further down in the body is
    // left alone. The 5 is the length of "<html": the attribute lands right after the tag name and
    // before any existing ones, as in <html data-reader-theme="dark" lang="en">.
    if (html != std::string::npos && html < page.find("</head>")) page.insert(html + 5, " data-reader-theme=\"dark\"");
  }
  // Searched again because the attribute may have shifted the position. At the end of the head the
  // style follows any the page already has there, so it wins over rules of equal weight.
  page.insert(page.find("</head>"), style);
  return page;
}

}  // namespace vessa::paper_engine::reader_style
