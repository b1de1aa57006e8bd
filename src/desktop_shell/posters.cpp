/*
 * Renders a poster payload into a folder of files that can be handed out, and lists the folders
 * made earlier. An export builds the picture, page, text and JSON from one payload, writes them
 * beside the supplied QR image and then saves the export folder and time in the shell state.
 * Listing goes the other way: it finds the folders by their prefix, parses the JSON back into a
 * payload and derives a short record from it. The prefix, the JSON file name and its keys thus tie
 * both halves together.
 */
#include "desktop_shell/posters.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/export_names.hpp"
#include "desktop_shell/base/storage_scan.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace json = core::json;
using core::OrderedJson;

// These keys are read back by the shape below. A renamed key must change in both, and bundles
// already on disk keep the old one.
OrderedJson to_json(const DesktopPosterExportPayload& p) {
  OrderedJson out = OrderedJson::object();
  out["title"] = p.title;
  out["quote"] = p.quote;
  out["sourceLine"] = p.source_line;
  out["curatorLabel"] = p.curator_label;
  out["themeId"] = p.theme_id;
  out["shareUrl"] = p.share_url;
  out["desktopUrl"] = p.desktop_url;
  out["cloudShareUrl"] = json::or_null(p.cloud_share_url);
  out["qrSvg"] = p.qr_svg;
  out["exportedAt"] = p.exported_at;
  return out;
}

// Used to read poster.json during listing. The cloud address is the one field declared optional,
// matching the null that to_json writes for it. The static shape is built once and outlives its
// callers.
const json::Shape<DesktopPosterExportPayload>& poster_payload_shape() {
  using T = DesktopPosterExportPayload;
  static const json::Shape<T> shape{"DesktopPosterExportPayload",
                                    {
                                        json::text_field("title", &T::title),
                                        json::text_field("quote", &T::quote),
                                        json::text_field("sourceLine", &T::source_line),
                                        json::text_field("curatorLabel", &T::curator_label),
                                        json::text_field("themeId", &T::theme_id),
                                        json::text_field("shareUrl", &T::share_url),
                                        json::text_field("desktopUrl", &T::desktop_url),
                                        json::opt_text_field("cloudShareUrl", &T::cloud_share_url),
                                        json::text_field("qrSvg", &T::qr_svg),
                                        json::text_field("exportedAt", &T::exported_at),
                                    }};
  return shape;
}

// Describes a bundle on disk rather than its content: it holds a shortened quote, the folder path
// and the file names, but not the QR picture.
OrderedJson to_json(const DesktopPosterExportRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["title"] = r.title;
  out["quotePreview"] = r.quote_preview;
  out["themeId"] = r.theme_id;
  out["path"] = r.path;
  out["exportedAt"] = r.exported_at;
  out["bundleFiles"] = r.bundle_files;
  out["shareUrl"] = r.share_url;
  out["desktopUrl"] = r.desktop_url;
  out["cloudShareUrl"] = json::or_null(r.cloud_share_url);
  return out;
}

namespace {
// The views point at string literals, which live as long as the program, so a Theme can be copied
// and returned freely.
struct Theme {
  std::string_view background, accent, accent2;
};

// An unknown or empty id falls through to the last palette, so any payload can be drawn.
Theme theme_of(const std::string& id) {
  if (id == "violet-wave") return {"#090711", "#a855f7", "#60a5fa"};
  if (id == "amber-note") return {"#120b05", "#fbbf24", "#f472b6"};
  return {"#06110d", "#10b981", "#38bdf8"};
}

// Writes one attribute with its leading space and does no escaping. Callers pass constants only;
// text from the payload goes through escape_xml at its own place.
std::string a(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + std::string(value) + "\"";
}
}  // namespace

// Builds the picture by joining strings on a fixed canvas of 1080 by 1440, in painting order:
// later elements cover earlier ones, so the background has to come first and the text after the
// decoration. Text from the payload is escaped, since a stray "<" or "&" would make the XML
// unreadable.
std::string poster_svg(const DesktopPosterExportPayload& p) {
  const Theme t = theme_of(p.theme_id);
  const std::string mono = "Menlo, Monaco, monospace";
  std::string s;
  s += "<svg" + a("xmlns", "http://www.w3.org/2000/svg") + a("width", "1080") + a("height", "1440") +
       a("viewBox", "0 0 1080 1440") + a("fill", "none") + ">\n";
  s += "  <rect" + a("width", "1080") + a("height", "1440") + a("rx", "48") + a("fill", t.background) + " />\n";
  s += "  <circle" + a("cx", "170") + a("cy", "160") + a("r", "240") + a("fill", t.accent) +
       a("fill-opacity", "0.18") + " />\n";
  s += "  <circle" + a("cx", "920") + a("cy", "1180") + a("r", "260") + a("fill", t.accent2) +
       a("fill-opacity", "0.16") + " />\n";
  // The group's opacity multiplies that of the lines: 0.18 times 0.14 is about 0.025 for the first
  // and 0.18 times 0.08 about 0.014 for the rest, so the grid is barely visible.
  s += "  <g" + a("opacity", "0.18") + ">\n";
  s += "    <path" + a("d", "M0 120H1080") + a("stroke", "white") + a("stroke-opacity", "0.14") + " />\n";
  for (std::string_view d : {"M0 240H1080", "M0 360H1080", "M0 480H1080"})
    s += "    <path" + a("d", d) + a("stroke", "white") + a("stroke-opacity", "0.08") + " />\n";
  s += "  </g>\n";
  s += "  <text" + a("x", "96") + a("y", "112") + a("fill", t.accent) + a("font-family", mono) + a("font-size", "24") +
       a("letter-spacing", "6") + ">vessamark</text>\n";
  // SVG text does not wrap, so a long title runs past the right edge instead of onto a second
  // line.
  s += "  <text" + a("x", "96") + a("y", "184") + a("fill", "white") + a("fill-opacity", "0.92") +
       a("font-family", "Georgia, serif") + a("font-size", "48") + a("font-weight", "700") + ">" +
       escape_xml(p.title) + "</text>\n";
  s += "  <rect" + a("x", "96") + a("y", "250") + a("width", "96") + a("height", "4") + a("rx", "2") +
       a("fill", t.accent) + " />\n";
  // The quote is placed as HTML because HTML wraps lines by itself. The box starts at 96 and is
  // 888 wide, ending at 984, which leaves the same margin of 96 on the right. It ends at 310 + 720
  // = 1030, above the source line at 1180.
  s += "  <foreignObject" + a("x", "96") + a("y", "310") + a("width", "888") + a("height", "720") + ">\n";
  // The XHTML namespace is required: without it the div would be taken for an unknown SVG element
  // and the quote would not show.
  s += "    <div" + a("xmlns", "http://www.w3.org/1999/xhtml") +
       a("style",
         "color: rgba(255,255,255,0.96); font-family: Georgia, serif; font-size: 54px; line-height: 1.45;") +
       ">\u201c" + escape_xml(p.quote) + "\u201d</div>\n";
  s += "  </foreignObject>\n";
  s += "  <text" + a("x", "96") + a("y", "1180") + a("fill", t.accent2) + a("font-family", mono) +
       a("font-size", "28") + ">来源：" + escape_xml(p.source_line) + "</text>\n";
  s += "  <text" + a("x", "96") + a("y", "1238") + a("fill", "white") + a("fill-opacity", "0.64") +
       a("font-family", mono) + a("font-size", "24") + ">策展人：" + escape_xml(p.curator_label) + "</text>\n";
  s += "  <text" + a("x", "96") + a("y", "1318") + a("fill", "white") + a("fill-opacity", "0.44") +
       a("font-family", mono) + a("font-size", "18") + ">Generated by vessamark Desktop Poster Studio</text>\n";
  s += "</svg>";
  return s;
}

namespace {
// http, https and mailto addresses, and addresses without a scheme (relative ones). The scheme is read
// as a browser reads it: leading blanks and controls skipped, tabs and line breaks inside dropped,
// letter case ignored.
bool safe_link_address(std::string_view address) {
  std::string scheme;
  std::size_t i = 0;
  while (i < address.size() && static_cast<unsigned char>(address[i]) <= 0x20) ++i;
  // Collects the scheme up to the first colon. "Java", a tab and "Script:x" gives "javascript" and
  // is refused, while "/a:b" stops at the slash and counts as relative.
  for (; i < address.size(); ++i) {
    const char c = address[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return true;  // no scheme
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (i >= address.size()) return true;  // no colon: relative
  // A list of what is allowed, so a scheme nobody thought of is refused. An address that begins
  // with a colon has an empty scheme and is refused too.
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}
}  // namespace

// The page refers to its pictures by bare file name, so it shows them only while it stays in the
// bundle folder. Payload text is escaped before it is joined in, including inside attributes,
// where an unescaped quote mark would end the value early.
std::string poster_html(const DesktopPosterExportPayload& p) {
  const std::string title = escape_xml(p.title);
  const std::string link_text = escape_xml(p.cloud_share_url ? *p.cloud_share_url : p.share_url);
  std::string h;
  h += "<!doctype html>\n";
  h += "<html lang=\"zh-CN\">\n";
  h += "  <head>\n";
  h += "    <meta charset=\"utf-8\" />\n";
  h += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n";
  h += "    <title>" + title + "</title>\n";
  h += "    <style>\n";
  for (std::string_view rule : {
           "body { margin: 0; padding: 40px; background: #0b0e13; color: #f5f7fb; font-family: Menlo, Monaco, "
           "monospace; }",
           ".shell { max-width: 1080px; margin: 0 auto; display: grid; gap: 24px; }",
           ".hero { border: 1px solid rgba(255,255,255,0.08); border-radius: 28px; overflow: hidden; background: "
           "rgba(255,255,255,0.02); }",
           ".meta { border: 1px solid rgba(255,255,255,0.08); border-radius: 20px; padding: 20px; background: "
           "rgba(255,255,255,0.03); }",
           ".share { display: grid; gap: 20px; grid-template-columns: 180px 1fr; align-items: center; }",
           ".muted { color: rgba(255,255,255,0.6); }",
           "ul { margin: 0; padding-left: 20px; }",
           "a { color: #34d399; }",
       })
    h += "      " + std::string(rule) + "\n";
  h += "    </style>\n";
  h += "  </head>\n";
  h += "  <body>\n";
  h += "    <div class=\"shell\">\n";
  h += "      <div class=\"hero\">\n";
  h += "        <img src=\"poster.svg\" alt=\"" + title + "\" style=\"display:block;width:100%;height:auto;\" />\n";
  h += "      </div>\n";
  h += "      <div class=\"meta\">\n";
  h += "        <h1>" + title + "</h1>\n";
  h += "        <p>" + escape_xml(p.quote) + "</p>\n";
  h += "        <p class=\"muted\">来源：" + escape_xml(p.source_line) + "</p>\n";
  h += "        <p class=\"muted\">策展人：" + escape_xml(p.curator_label) + "</p>\n";
  h += "        <div class=\"share\">\n";
  // The white background with 12px of padding gives the code a light border on the dark page,
  // which scanners need to find its edges.
  h += "          <img src=\"poster-qr.svg\" alt=\"分享二维码\" "
       "style=\"display:block;width:180px;height:180px;background:white;padding:12px;border-radius:16px;\" />\n";
  h += "          <div>\n";
  h += "            <p class=\"muted\">分享链接</p>\n";
  // A share address that would run script (javascript:, data:, ...) is shown but never made a link.
  const std::string href = safe_link_address(p.share_url) ? " href=\"" + escape_xml(p.share_url) + "\"" : "";
  // When href is empty the anchor remains without a target: the text looks the same but cannot be
  // clicked.
  h += "            <p><a" + href + ">" + link_text + "</a></p>\n";
  h += "            <p class=\"muted\">桌面回跳：" + escape_xml(p.desktop_url) + "</p>\n";
  h += "          </div>\n";
  h += "        </div>\n";
  h += "        <p class=\"muted\">可直接分发文件：</p>\n";
  h += "        <ul>\n";
  // Names the files next to the page by hand. They have to match the names used by the export
  // below.
  for (std::string_view file : {"poster.svg", "poster-qr.svg", "poster.txt", "poster.json"})
    h += "          <li>" + std::string(file) + "</li>\n";
  h += "        </ul>\n";
  h += "      </div>\n";
  h += "    </div>\n";
  h += "  </body>\n";
  h += "</html>";
  return h;
}

// Plain text, so the payload goes in without XML escaping.
std::string poster_text(const DesktopPosterExportPayload& p) {
  return "「" + p.quote + "」\n\n" + p.source_line + "\n策展人：" + p.curator_label + "\nfrom vessamark Desktop";
}

namespace {
// Whole-file write: created or truncated.
core::Status write_whole(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return core::fail(core::files::os_error_text(errno));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Buffered bytes may fail only when they reach the disk. Flushing before the test brings that
  // error to light, whereas the destructor would swallow it.
  out.flush();
  if (!out) return core::fail(core::files::os_error_text(errno));
  return {};
}
}  // namespace

// Makes the whole bundle and then updates the shell state. The state is written last, so a failed
// file write leaves the saved path and time as they were. Files written before the failure stay in
// the folder.
core::Result<DesktopExportResult> desktop_export_poster_packet(const std::string& export_path,
                                                               DesktopPosterExportPayload payload) {
  // Held until the function returns, so the read of the state, the change and the write back form
  // one step for everyone who takes this lock.
  auto lock = lock_shell_state();
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  // The path is set in the state first and read back after normalising, so the bundle goes to
  // exactly the folder that is saved.
  state->storage.export_path = export_path;
  normalize_storage_paths(state->storage);
  const fs::path export_folder(state->storage.export_path);

  std::string slug = slugify(payload.title);
  // A title that yields no slug would leave the folder name ending in a dash.
  if (slug.empty()) slug = "poster";
  // The "poster-" prefix is what the listing looks for, and the stamp keeps exports of the same
  // title from different moments apart.
  const fs::path folder = export_folder / ("poster-" + core::current_filename_stamp() + "-" + slug);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));

  // Replaces the caller's time. It must be set before the files are rendered, because poster.json
  // carries it and the listing sorts by it.
  payload.exported_at = core::current_timestamp();
  // Every content is complete in memory before the first file is opened. The QR picture is written
  // as received.
  const std::pair<std::string_view, std::string> files[] = {
      {"poster.svg", poster_svg(payload)},
      {"poster-qr.svg", payload.qr_svg},
      {"index.html", poster_html(payload)},
      {"poster.txt", poster_text(payload)},
      {"poster.json", json::write_pretty(to_json(payload))},
  };
  for (const auto& [name, data] : files)
    if (auto written = write_whole(folder / name, data); !written) return core::fail(written.error());

  state->storage.last_exported_at = core::current_timestamp();
  if (auto written = write_shell_state(std::move(*state)); !written) return core::fail(written.error());
  return DesktopExportResult{true, "海报导出包已完成。", core::text::lossy_utf8(folder.string())};
}

// Rebuilds the records from disk on each call. One bad bundle does not spoil the list: a folder
// without a readable, well-formed poster.json is skipped, and only a failure to open the export
// folder itself is an error.
core::Result<std::vector<DesktopPosterExportRecord>> desktop_list_poster_exports(
    const std::string& export_path, std::optional<std::uint64_t> limit) {
  const fs::path folder = normalize_path(export_path);
  std::error_code ec;
  // No folder yet simply means no exports. A status that cannot be read is treated the same way.
  if (fs::status(folder, ec).type() == fs::file_type::not_found || ec) return std::vector<DesktopPosterExportRecord>{};
  fs::directory_iterator it(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  std::vector<DesktopPosterExportRecord> records;
  // The increment reports through ec instead of throwing. If it fails, the walk ends and the
  // records gathered so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // A separate code for each entry, so trouble within one bundle is not mistaken for trouble
    // with the outer walk.
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec)) continue;
    const std::string name = core::text::lossy_utf8(entry.path().filename().string());
    if (!name.starts_with("poster-")) continue;
    auto text = core::files::read_file(entry.path() / "poster.json");
    if (!text) continue;
    auto payload = json::read_record_text(*text, poster_payload_shape());
    if (!payload) continue;
    std::vector<std::string> files;
    fs::directory_iterator inner(entry.path(), entry_ec);
    if (entry_ec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(entry_ec)) {
      if (entry_ec) break;
      const std::string file = inner->path().filename().string();
      // Names that are not valid UTF-8 are left out, since they go into JSON later.
      if (core::text::is_valid_utf8(file)) files.push_back(file);
    }
    // An inner walk that broke off would give an incomplete file list, so the bundle is dropped as
    // a whole.
    if (entry_ec) continue;
    // Directory order is unspecified, and sorting makes the list the same on each call.
    std::sort(files.begin(), files.end());
    DesktopPosterExportRecord record;
    record.id = "poster-export-" + slugify(payload->title);
    record.title = payload->title;
    // Counts characters, not bytes, so the preview of a Chinese quote does not end in half a
    // character.
    record.quote_preview = core::text::take_chars(payload->quote, 96);
    record.theme_id = payload->theme_id;
    record.path = core::text::lossy_utf8(entry.path().string());
    record.exported_at = payload->exported_at;
    record.bundle_files = std::move(files);
    record.share_url = payload->share_url;
    record.desktop_url = payload->desktop_url;
    record.cloud_share_url = payload->cloud_share_url;
    records.push_back(std::move(record));
  }
  // Newest first. The times are compared as text, which is right only while they share one format
  // whose text order is the time order. Records with equal times keep the order in which they were
  // found.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& x, const auto& y) { return x.exported_at > y.exported_at; });
  const std::uint64_t keep = limit.value_or(8);
  // Trimming comes after sorting, so the oldest ones fall away: 12 bundles without a limit leave
  // the 8 newest. A limit of 0 gives an empty list. The size test keeps resize from padding a
  // short list with blank records.
  if (records.size() > keep) records.resize(keep);
  return records;
}

}  // namespace vessa::desktop_shell
