// Clips from the page being read: queued, or promoted at once into a private viewpoint.
#include <optional>
#include <string>

#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/routes.hpp"
#include "viewpoint_store/domain/library/clips.hpp"

namespace vessa::extension_bridge {
namespace {
namespace json = core::json;
namespace domain = viewpoint_store::domain;
using Text = std::optional<std::string>;

// Neither route insists on a field, so a payload without any of them still reaches
// create_extension_clip, which has the last word.
struct ClipPayload {
  Text url, page_title, selected_text, note, html_base64, source;
};

const json::Shape<ClipPayload>& clip_shape() {
  using P = ClipPayload;
  static const json::Shape<P> shape{
      "ClipPayload",
      {json::opt_text_field("url", &P::url), json::opt_text_field("pageTitle", &P::page_title),
       json::opt_text_field("selectedText", &P::selected_text), json::opt_text_field("note", &P::note),
       json::opt_text_field("htmlBase64", &P::html_base64), json::opt_text_field("source", &P::source)}};
  return shape;
}

// What a route still needs once the clip is stored. The database path is carried along so that the
// second step works on the same database even if the setting changes in between.
struct StoredClip {
  std::string extension_id;
  std::string db_path;
  std::string clip_id;
};

// Steps shared by both routes, up to the stored clip.
std::expected<StoredClip, HttpReply> store_clip(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  // The error type is a complete reply, so each failing step builds its own answer and both routes
  // return it as it is.
  if (!extension_id) return std::unexpected(std::move(extension_id.error()));
  (void)update_last_seen(*extension_id);
  // The body is read before the database path is looked up, so a bad payload is answered without
  // touching storage.
  auto payload = read_payload(request, origin, clip_shape());
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return std::unexpected(write_error_response(500, origin, db_path.error()));
  const ClipPayload& p = *payload;
  domain::NewExtensionClip received;
  received.extension_id = *extension_id;
  received.url = p.url;
  received.page_title = p.page_title;
  received.selected_text = p.selected_text;
  received.note = p.note;
  // Passed on still encoded; unlike the article route, nothing is decoded or checked here.
  received.html_base64 = p.html_base64;
  received.source = p.source;
  auto clip = domain::create_extension_clip(viewpoint_store::Database(*db_path), received);
  if (!clip) return std::unexpected(write_error_response(500, origin, clip.error()));
  return StoredClip{*extension_id, *db_path, clip->id};
}
}  // namespace

HttpReply handle_clip(const HttpRequest& request, const Origin& origin) {
  auto clip = store_clip(request, origin);
  if (!clip) return std::move(clip.error());
  (void)update_last_seen(clip->extension_id);
  // Counted after the clip was stored, so the depth describes the queue as this request leaves it.
  auto depth = domain::count_pending_extension_clips(viewpoint_store::Database(clip->db_path));
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["message"] = "clip queued for local-first processing";
  // The clip is already stored, so a failed count does not turn the answer into an error: it is
  // reported as 0. The test also keeps a negative number from becoming a huge unsigned one.
  reply["queueDepth"] = depth && *depth > 0 ? static_cast<std::uint64_t>(*depth) : 0;
  reply["clipId"] = clip->clip_id;
  return write_json_response(200, origin, reply);
}

// Stores the clip first and promotes it in a second step by its id. If the promotion fails the
// answer is 500, although the clip had been stored by then, and last-seen keeps the stamp from
// store_clip.
HttpReply handle_clip_to_viewpoint(const HttpRequest& request, const Origin& origin) {
  auto clip = store_clip(request, origin);
  if (!clip) return std::move(clip.error());
  auto viewpoint = domain::promote_extension_clip_to_viewpoint(viewpoint_store::Database(clip->db_path), clip->clip_id, true);
  if (!viewpoint) return write_error_response(500, origin, viewpoint.error());
  (void)update_last_seen(clip->extension_id);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["message"] = "clip promoted to local viewpoint";
  // The id is that of the new viewpoint; the clip's own id is not part of this reply, unlike in
  // handle_clip.
  reply["viewpointId"] = viewpoint->id;
  reply["syncStatus"] = viewpoint->sync_status;
  return write_json_response(200, origin, reply);
}

}  // namespace vessa::extension_bridge
