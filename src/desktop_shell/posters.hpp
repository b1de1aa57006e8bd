#pragma once
// Share posters: a folder of SVG, QR picture, HTML page, plain text and JSON per poster, and the list
// of the poster folders in an export folder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell {

struct DesktopPosterExportPayload {
  std::string title;
  std::string quote;
  std::string source_line;
  std::string curator_label;
  std::string theme_id;
  std::string share_url;
  std::string desktop_url;
  std::optional<std::string> cloud_share_url;
  std::string qr_svg;
  std::string exported_at;
};
core::OrderedJson to_json(const DesktopPosterExportPayload& payload);
const core::json::Shape<DesktopPosterExportPayload>& poster_payload_shape();

struct DesktopPosterExportRecord {
  std::string id;
  std::string title;
  std::string quote_preview;
  std::string theme_id;
  std::string path;
  std::string exported_at;
  std::vector<std::string> bundle_files;
  std::string share_url;
  std::string desktop_url;
  std::optional<std::string> cloud_share_url;
};
core::OrderedJson to_json(const DesktopPosterExportRecord& record);

// The three files made from the payload.
std::string poster_svg(const DesktopPosterExportPayload& payload);
std::string poster_html(const DesktopPosterExportPayload& payload);
std::string poster_text(const DesktopPosterExportPayload& payload);

// `exported_at` of the payload is set by the export.
core::Result<DesktopExportResult> desktop_export_poster_packet(const std::string& export_path,
                                                               DesktopPosterExportPayload payload);
core::Result<std::vector<DesktopPosterExportRecord>> desktop_list_poster_exports(
    const std::string& export_path, std::optional<std::uint64_t> limit);

}  // namespace vessa::desktop_shell
