// Audio tracks: a queue of texts to be read aloud, one track per workspace, source and text, each
// with a Markdown transcript in ".vessa/audio" of the workspace.
#include <cstdio>
#include <utility>

#include "core/files.hpp"
#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Enqueue and update both read the row back through this, so callers get what the database holds.
// For an unknown track id the update statement changes nothing, and it is this lookup that reports
// the failure.
core::Result<DesktopWorkspaceAudioTrack> track_by_id(const Connection& connection, const std::string& id) {
  return connection.query_row("SELECT * FROM workspace_audio_tracks WHERE id = ?1", {id}, audio_track_from_row);
}

// Absent optional fields still get their line, with nothing between the backticks, so the header
// has the same six entries in each transcript. The text itself is copied in unescaped after the
// heading.
std::string transcript(const DesktopWorkspaceAudioInput& input, const std::string& hash) {
  auto field = [](const char* name, const std::string& value) { return "- " + std::string(name) + ": `" + value + "`\n"; };
  return "# " + input.title + "\n\n" + field("source_type", input.source_type) + field("source_id", input.source_id) +
         field("file_id", input.file_id.value_or("")) + field("block_id", input.block_id.value_or("")) +
         field("text_hash", hash) + field("voice", input.voice.value_or("")) + "\n## Transcript\n\n" + input.text +
         "\n";
}

// Percent-encodes everything but the unreserved characters, so an id cannot change the route's shape.
std::string route_escape(std::string_view text) {
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives
  // "%C3%A9". The unsigned type keeps bytes above 0x7F from turning negative, so an escape is
  // three characters and fits the buffer with its terminator.
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

}  // namespace

// Queuing the same text from the same source twice answers the existing track, whatever its
// status, and writes nothing. Title and voice are not part of that comparison, so a repeat with
// another voice still gets the first track.
core::Result<DesktopWorkspaceAudioTrack> enqueue_workspace_audio(const Database& db, DesktopWorkspaceAudioInput input,
                                                                 const std::string& actor) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, input.workspace_id));
  VESSA_TRY(auto connection, db.connect());
  const std::string hash = text_hash(input.text);
  auto existing = connection.query_row(
      "SELECT * FROM workspace_audio_tracks WHERE workspace_id = ?1 AND source_type = ?2 AND source_id = ?3 AND "
      "text_hash = ?4",
      {workspace, input.source_type, input.source_id, hash}, audio_track_from_row);
  if (existing) return existing;
  // Only NotFound means there is no such track yet; any other failure must stop here, or a read
  // error could lead to a duplicate.
  if (!existing.error().is(core::ErrorKind::NotFound)) return core::fail(existing.error());

  // Made before the file is written, because the same id names both the transcript and the row.
  const std::string id = new_id("waudio_");
  const std::string now = core::current_timestamp();
  // Without a known root or a writable folder the track is queued without a transcript.
  OptText audio_path;
  if (auto root = workspace_root_path(db, workspace)) {
    const fs::path folder = *root / ".vessa" / "audio";
    if (auto real = create_workspace_folder(*root, folder)) {
      // The write goes through the path that create_workspace_folder returned, while the row keeps
      // the path relative to the workspace root.
      const fs::path file = folder / (id + ".md");
      // Only a transcript that was written is named in the row.
      if (core::files::write_file_atomic(*real / file.filename(), transcript(input, hash))) {
        audio_path = relative_to_root(file, *root);
      }
    }
  }
  // The insert comes after the transcript because it stores audio_path, which is known only once
  // that write has succeeded or been given up; it is NULL in the latter case. Placeholder ?13 is
  // used twice, so both timestamps are equal.
  VESSA_CHECK(connection.execute(
      "INSERT INTO workspace_audio_tracks (id, workspace_id, source_type, source_id, workspace_file_id, block_id, "
      "relative_path, title, text, text_hash, voice, status, audio_relative_path, duration_seconds, error, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'queued', ?12, 0, NULL, ?13, "
      "?13)",
      {id, workspace, input.source_type, input.source_id, core::sqlite::param(input.file_id),
       core::sqlite::param(input.block_id), core::sqlite::param(input.relative_path), input.title, input.text, hash,
       core::sqlite::param(input.voice), core::sqlite::param(audio_path), now}));
  // The activity log is a best-effort note: its failure must not fail the queued track.
  (void)log_workspace_activity(
      connection, {workspace, actor, "audio_enqueued", "workspace_audio_track", id, "Workspace audio track queued.",
                   Json{{"sourceId", input.source_id}, {"sourceType", input.source_type}}});
  return track_by_id(connection, id);
}

core::Result<std::vector<DesktopWorkspaceAudioTrack>> desktop_list_workspace_audio_tracks(
    const Database& db, const OptText& workspace_id, const OptText& status, std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  const std::int64_t n = list_limit(limit, 200, 1000);
  // The two statements differ in their placeholder numbers: with a status filter the limit is
  // bound as ?3, without it as ?2.
  if (filter_applies(status)) {
    return connection.query_all(
        "SELECT * FROM workspace_audio_tracks WHERE workspace_id = ?1 AND status = ?2 ORDER BY " + newest("updated_at") + " "
        "LIMIT ?3",
        {workspace, *status, n}, audio_track_from_row);
  }
  return connection.query_all(
      "SELECT * FROM workspace_audio_tracks WHERE workspace_id = ?1 ORDER BY " + newest("updated_at") + " LIMIT ?2", {workspace, n},
      audio_track_from_row);
}

// Status and error treat absence differently: an absent status keeps the stored one, while an
// absent error clears the stored message. Passing neither therefore removes the error and
// refreshes updated_at. The status text is not checked against any list here.
core::Result<DesktopWorkspaceAudioTrack> desktop_update_workspace_audio_track(const Database& db,
                                                                              const std::string& track_id,
                                                                              const OptText& status,
                                                                              const OptText& error) {
  VESSA_TRY(auto connection, db.connect());
  VESSA_CHECK(connection.execute(
      "UPDATE workspace_audio_tracks\n       SET status = COALESCE(?2, status), error = ?3, updated_at = ?4\n"
      "       WHERE id = ?1",
      {track_id, core::sqlite::param(status), core::sqlite::param(error), core::current_timestamp()}));
  return track_by_id(connection, track_id);
}

// A workspace file wins over the source type, so a DOSSIER track that has a file id opens in the
// reader; tracks with neither fall back to the audio page. For file "f 1" in workspace "w" the
// route is "/desktop/reader/f%201?workspaceId=w". Nothing checks that the file or dossier still
// exists.
core::Result<std::string> desktop_open_workspace_audio_source(const Database& db, const std::string& track_id) {
  VESSA_TRY(auto connection, db.connect());
  VESSA_TRY(auto track, track_by_id(connection, track_id));
  if (track.workspace_file_id) {
    return "/desktop/reader/" + route_escape(*track.workspace_file_id) +
           "?workspaceId=" + route_escape(track.workspace_id);
  }
  if (track.source_type == "DOSSIER") return "/desktop/workspaces?tab=dossier&dossierId=" + route_escape(track.source_id);
  return std::string("/desktop/audio");
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
