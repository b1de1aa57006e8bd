// Note export for the extension: the note-export settings (secrets masked), the whole-library export
// and one note packet to one target.
#include <optional>
#include <string>

#include "core/text.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/workspace_routes.hpp"

namespace vessa::extension_bridge {
namespace {
namespace json = core::json;
namespace note_export = desktop_shell::note_export;
using desktop_shell::DesktopNotePacketExportPayload;

// Body of the whole-library export. The target stays nullopt when the request body is blank, and
// handle_notes_export hands it on to the exporter in that state.
struct NotesExportPayload {
  std::optional<std::string> target;
};

const json::Shape<NotesExportPayload>& notes_export_shape() {
  // A function-local static is built on the first call, with thread-safe initialisation, and then
  // lives until the process ends. That is why a reference to it may be returned.
  static const json::Shape<NotesExportPayload> shape{
      "NotesExportPayload", {json::opt_text_field("target", &NotesExportPayload::target)}};
  return shape;
}

// The JSON object is flat: "target" sits beside the packet's own keys. The readers below sort them
// apart, so the handler can pass the target and the packet to the exporter as two arguments.
struct NotePacketExportPayload {
  std::optional<std::string> target;
  DesktopNotePacketExportPayload packet;
};

// An optional text of the packet: missing or null is absent.
json::Field<NotePacketExportPayload> packet_text(std::string_view key,
                                                 std::optional<std::string> DesktopNotePacketExportPayload::*member) {
  // The first function reads a key that is there; the second stands for a missing key and does
  // nothing, which leaves the member at nullopt. Both are kept in a static shape, so the member
  // pointer is captured by value; a reference to the parameter would dangle once this function
  // returns.
  return {key,
          [member](NotePacketExportPayload& p, const json::Node& node) -> core::Status {
            auto value = json::as_opt_text(node);
            if (!value) return core::fail(value.error());
            p.packet.*member = std::move(*value);
            return {};
          },
          [](NotePacketExportPayload&) {}};
}

// A required text of the packet (null fails).
json::Field<NotePacketExportPayload> packet_required(std::string_view key,
                                                     std::string DesktopNotePacketExportPayload::*member) {
  // No function for a missing key is given here, unlike in packet_text and packet_list. That
  // difference is what makes the key required.
  return {key, [member](NotePacketExportPayload& p, const json::Node& node) -> core::Status {
            auto value = json::as_text(node);
            if (!value) return core::fail(value.error());
            p.packet.*member = std::move(*value);
            return {};
          }};
}

// A list of texts: missing is empty, null fails.
json::Field<NotePacketExportPayload> packet_list(std::string_view key,
                                                 std::vector<std::string> DesktopNotePacketExportPayload::*member) {
  // A sender without tags or asset errors leaves the key out or sends an empty list. Null is not a
  // substitute here, though packet_text accepts it.
  return {key,
          [member](NotePacketExportPayload& p, const json::Node& node) -> core::Status {
            auto value = json::as_text_list(node);
            if (!value) return core::fail(value.error());
            p.packet.*member = std::move(*value);
            return {};
          },
          [](NotePacketExportPayload&) {}};
}

// The quoted keys are the wire format, so renaming one breaks its senders, while the members can
// be renamed freely. The helper chosen for a key decides what missing and null mean for it: moving
// a key from packet_text to packet_required would turn away requests that leave it out.
const json::Shape<NotePacketExportPayload>& note_packet_shape() {
  using P = DesktopNotePacketExportPayload;
  static const json::Shape<NotePacketExportPayload> shape{
      "NotePacketExportPayload",
      {json::opt_text_field("target", &NotePacketExportPayload::target),
       packet_required("packetKind", &P::packet_kind),
       packet_required("title", &P::title),
       packet_required("markdown", &P::markdown),
       packet_text("vessaId", &P::vessa_id),
       packet_text("fileName", &P::file_name),
       packet_text("filenameTemplate", &P::filename_template),
       packet_text("frontmatterFormat", &P::frontmatter_format),
       packet_text("codeBlockStyle", &P::code_block_style),
       packet_text("imageHandling", &P::image_handling),
       {"assetSettings",
        [](NotePacketExportPayload& p, const json::Node& node) -> core::Status {
          // Null leaves the asset settings as a missing key does. It has to be caught before
          // read_record, which is given the node as a record.
          if (node.kind == json::Node::Kind::Null) return {};
          auto value = json::read_record(node, desktop_shell::note_packet_asset_settings_shape());
          if (!value) return core::fail(value.error());
          p.packet.asset_settings = std::move(*value);
          return {};
        },
        [](NotePacketExportPayload&) {}},
       packet_list("assetErrors", &P::asset_errors),
       packet_text("sourceUrl", &P::source_url),
       packet_text("sourceLabel", &P::source_label),
       packet_list("tags", &P::tags),
       packet_text("canonicalUrl", &P::canonical_url),
       packet_text("workspaceId", &P::workspace_id),
       packet_text("workspaceName", &P::workspace_name),
       packet_text("workspacePathSnapshot", &P::workspace_path_snapshot),
       packet_text("targetSubdir", &P::target_subdir),
       packet_text("assetSubdir", &P::asset_subdir),
       packet_text("createdAt", &P::created_at),
       packet_text("updatedAt", &P::updated_at)}};
  return shape;
}

}  // namespace

HttpReply handle_export_config(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  // On failure the error is already a finished reply, so it is returned as it stands, with no
  // status chosen here.
  if (!extension_id) return std::move(extension_id.error());
  auto settings = desktop_shell::current_note_export_settings();
  if (!settings) return write_error_response(500, origin, settings.error());
  (void)update_last_seen(*extension_id);
  // The tokens and webhook addresses give write access to the user's note services: a page or
  // extension that reads this answer never sees them.
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  // Masking takes the settings by move and comes before to_json, so the unmasked values never
  // enter the reply. Keep that order when adding fields.
  reply["settings"] = desktop_shell::to_json(note_export::masked_note_export_settings(std::move(*settings)));
  return write_json_response(200, origin, reply);
}

// A body that can't be used gives 400; a failed folder lookup or export gives 500.
// update_last_seen runs before the body is read and again after a successful export, so a request
// that fails in between has still run it once. Its result is dropped, so its failure doesn't stop
// the export.
HttpReply handle_notes_export(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  (void)update_last_seen(*extension_id);
  auto text = read_body_text(request);
  if (!text) return write_error_response(400, origin, text.error());
  std::optional<std::string> target;
  // A blank body is a valid request without a target. It must not reach the JSON reader, since an
  // empty string is no JSON document.
  if (!core::text::is_blank(*text)) {
    auto payload = json::read_record_text(*text, notes_export_shape());
    if (!payload) return write_error_response(400, origin, payload.error());
    target = std::move(payload->target);
  }
  auto folder = desktop_shell::current_storage_export_path();
  if (!folder) return write_error_response(500, origin, folder.error());
  auto result = note_export::desktop_export_markdown(*folder, target);
  if (!result) return write_error_response(500, origin, result.error());
  (void)update_last_seen(*extension_id);
  return write_json_response(200, origin, desktop_shell::to_json(*result));
}

HttpReply handle_note_packet_export(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  (void)update_last_seen(*extension_id);
  auto payload = read_payload(request, origin, note_packet_shape());
  // read_payload builds the error reply itself, which is why no 400 is written here as it is in
  // handle_notes_export.
  if (!payload) return std::move(payload.error());
  auto folder = desktop_shell::current_storage_export_path();
  if (!folder) return write_error_response(500, origin, folder.error());
  // Only the packet is moved from; the target is a separate member, so the order in which the
  // arguments are evaluated doesn't matter. The packet must not be read after this call.
  auto result = note_export::export_note_packet(*folder, payload->target, std::move(payload->packet));
  if (!result) return write_error_response(500, origin, result.error());
  (void)update_last_seen(*extension_id);
  return write_json_response(200, origin, desktop_shell::to_json(*result));
}

}  // namespace vessa::extension_bridge
