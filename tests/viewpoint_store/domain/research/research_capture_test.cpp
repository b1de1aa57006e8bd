// What the extension and read-aloud bring into a workspace: audio tracks with transcripts, page
// contexts with their inbox rows and graph nodes, research sessions, dossier export and evidence.
#include <gtest/gtest.h>

#include "../research_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {
namespace fs = std::filesystem;

// Covers how captured material is stored in a workspace and comes back out as files, routes and
// dossiers. The page() and session() helpers build minimal requests, which each test fills in
// before calling the library. Many checks compare the returned struct with the database row and,
// where a file is written, with the text under root. Sessions and dossiers belong to one
// workspace, so several tests repeat a call from a second workspace and expect it to find nothing.
// Later steps often rely on rows left by earlier ones, which the counts add up.
class ResearchCapture : public ResearchDb {
 protected:
  void SetUp() override {
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
  }
  // The title is padded on purpose, so that saving has to trim it. No text or markdown is set,
  // which leaves the URL as the source of the text hash unless a test adds more.
  research::ExtensionPageContextRequest page(const std::string& url, const std::string& destination) {
    research::ExtensionPageContextRequest request;
    request.snapshot.url = url;
    request.snapshot.title = "  A page  ";
    request.snapshot.page_kind = "article";
    request.snapshot.extractor = "readability";
    request.snapshot.extracted_at = "2026-01-01";
    request.destination = destination;
    return request;
  }
  // Without an id the session is stored as a new one; a test sets the id to address an existing
  // session.
  research::ExtensionResearchSessionInput session(const std::string& title) {
    research::ExtensionResearchSessionInput input;
    input.title = title;
    return input;
  }
  std::string ws;
};

TEST_F(ResearchCapture, AudioTracksAreQueuedOncePerSourceAndText) {
  // No workspace is named here, yet the transcript lands under root: the call falls back to the
  // registered workspace.
  research::DesktopWorkspaceAudioInput input{.source_type = "BLOCK", .source_id = "b1", .title = "T", .text = "abc"};
  RESEARCH_OK(track, research::enqueue_workspace_audio(Database(db), input, "user"));
  EXPECT_TRUE(track.id.starts_with("waudio_"));
  EXPECT_EQ(track.status, "queued");
  // Pins the hash of "abc" as a literal, so a change of algorithm or format shows up here instead
  // of silently changing which tracks count as the same.
  EXPECT_EQ(track.text_hash, "ef09e0f4895a251d");
  EXPECT_EQ(track.audio_relative_path, ".vessa/audio/" + track.id + ".md");
  // The source type keeps its capitals, and absent ids and voice appear as empty code spans
  // instead of dropping their lines.
  EXPECT_EQ(vessa::testing::read_text(root / ".vessa" / "audio" / (track.id + ".md")),
            "# T\n\n- source_type: `BLOCK`\n- source_id: `b1`\n- file_id: ``\n- block_id: ``\n"
            "- text_hash: `ef09e0f4895a251d`\n- voice: ``\n\n## Transcript\n\nabc\n");

  // The same source and text return the existing track, while the same text under source b2 makes
  // a new one.
  RESEARCH_OK(same, research::enqueue_workspace_audio(Database(db), input, "user"));
  EXPECT_EQ(same.id, track.id);
  input.source_id = "b2";
  RESEARCH_OK(other_source, research::enqueue_workspace_audio(Database(db), input, "extension"));
  EXPECT_NE(other_source.id, track.id);
  // Three calls leave two log rows: the repeated one added no event.
  EXPECT_EQ(texts("SELECT actor FROM workspace_activity_log WHERE event_kind = 'audio_enqueued' ORDER BY rowid"),
            (std::vector<std::string>{"user", "extension"}));

  input.workspace_id = "workspace_unregistered";
  RESEARCH_OK(unregistered, research::enqueue_workspace_audio(Database(db), input, "user"));
  // The track is still stored for an unknown workspace, but there is no folder for a transcript,
  // so it has no path.
  EXPECT_FALSE(unregistered.audio_relative_path.has_value());

  RESEARCH_OK(failed, research::desktop_update_workspace_audio_track(Database(db), track.id, "failed", "no voice"));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "no voice");
  // The two optional arguments differ: a missing status keeps the stored one, while a missing
  // error clears it.
  RESEARCH_OK(cleared,
              research::desktop_update_workspace_audio_track(Database(db), track.id, std::nullopt, std::nullopt));
  EXPECT_EQ(cleared.status, "failed");
  EXPECT_FALSE(cleared.error.has_value());
  auto missing =
      research::desktop_update_workspace_audio_track(Database(db), "waudio_none", std::nullopt, std::nullopt);
  EXPECT_EQ(missing.error(), "Query returned no rows");

  RESEARCH_OK(queued,
              research::desktop_list_workspace_audio_tracks(Database(db), std::nullopt, "queued", std::nullopt));
  // With no workspace given, the list covers the registered one. Its first track is now failed,
  // which leaves only the b2 track queued.
  EXPECT_EQ(queued.size(), 1u);
  RESEARCH_OK(all, research::desktop_list_workspace_audio_tracks(Database(db), std::nullopt, "all", std::nullopt));
  // "all" lifts the status filter but not the workspace one, so the unregistered track is not
  // counted.
  EXPECT_EQ(all.size(), 2u);
  RESEARCH_OK(spaced,
              research::desktop_list_workspace_audio_tracks(Database(db), std::nullopt, " queued", std::nullopt));
  // The filter is matched as given: a leading space is not trimmed and finds nothing.
  EXPECT_TRUE(spaced.empty());
}

TEST_F(ResearchCapture, AudioSourceRoutes) {
  // Pairs a track with the route that opening its source must return.
  struct Case {
    research::DesktopWorkspaceAudioInput input;
    std::string route;
  };
  // A file id wins over the dossier, so the first case opens the reader. Without one, "DOSSIER"
  // opens the dossier tab, but lower-case "dossier" is not recognised and falls back to the audio
  // page. The last case shows the id being percent-encoded: & becomes %26, = %3D, / %2F and ? %3F.
  // The texts all differ, so no case gets another's track back.
  const Case cases[] = {
      {{.workspace_id = ws, .source_type = "DOSSIER", .source_id = "d1", .file_id = "wfile_1", .title = "t", .text = "1"},
       "/desktop/reader/wfile_1?workspaceId=" + ws},
      {{.source_type = "DOSSIER", .source_id = "wdossier_1", .title = "t", .text = "2"},
       "/desktop/workspaces?tab=dossier&dossierId=wdossier_1"},
      {{.source_type = "dossier", .source_id = "d1", .title = "t", .text = "3"}, "/desktop/audio"},
      {{.source_type = "DOSSIER", .source_id = "a&b=c/d?", .title = "t", .text = "4"},
       "/desktop/workspaces?tab=dossier&dossierId=a%26b%3Dc%2Fd%3F"},
  };
  for (const auto& c : cases) {
    RESEARCH_OK(track, research::enqueue_workspace_audio(Database(db), c.input, "user"));
    RESEARCH_OK(route, research::desktop_open_workspace_audio_source(Database(db), track.id));
    EXPECT_EQ(route, c.route);
  }
  EXPECT_EQ(research::desktop_open_workspace_audio_source(Database(db), "waudio_none").error(),
            "Query returned no rows");
}

TEST_F(ResearchCapture, PageContextsPerDestination) {
  auto request = page("https://example.org/a", "inbox");
  request.snapshot.markdown = "# md";
  request.snapshot.selected_text = "sel";
  request.snapshot.description = "About";
  // Two characters of three UTF-8 bytes each: the contentTextLength of 6 expected below counts
  // bytes, not characters.
  request.snapshot.content_text = "\u4e2d\u6587";
  // No session with this id exists; the capture stores the id in its metadata without requiring
  // one.
  request.session_id = "ersession_1";
  RESEARCH_OK(saved, research::create_extension_page_context(Database(db), ws, request));
  EXPECT_TRUE(saved.id.starts_with("epage_"));
  EXPECT_EQ(saved.title, "A page");
  EXPECT_EQ(saved.status, "inbox");
  // Both markdown and content text are set, and the content text is what gets hashed.
  EXPECT_EQ(saved.text_hash, research::text_hash("\u4e2d\u6587"));
  // An absent author is kept as an explicit null, and the image list as an empty array, so the
  // keys are there either way.
  EXPECT_EQ(saved.metadata, (Json{{"author", nullptr}, {"contentTextLength", 6}, {"description", "About"},
                                  {"extractedAt", "2026-01-01"}, {"imageUrls", Json::array()},
                                  {"selectedText", "sel"}, {"sessionId", "ersession_1"}, {"source", "extension"}}));
  // The inbox row refers to the page through workspace_file_id and carries the URL in
  // relative_path.
  EXPECT_EQ(texts("SELECT kind || '|' || status || '|' || summary || '|' || reason || '|' || relative_path FROM "
                  "workspace_inbox_items WHERE workspace_file_id = '" + saved.id + "'"),
            std::vector<std::string>{"extension-page|new|About|Saved from extension Scoutwell|https://example.org/a"});
  EXPECT_EQ(texts("SELECT title || '|' || summary || '|' || weight FROM workspace_graph_nodes WHERE entity_id = '" +
                  saved.id + "'"),
            std::vector<std::string>{"A page|About|0.7"});

  // Saved again: one row, same id; the inbox row keeps the status the user gave it.
  run("UPDATE workspace_inbox_items SET status = 'done'", {});
  // With the content text gone, the hash falls back to the markdown, which shows that the second
  // save really updated the row.
  request.snapshot.content_text.reset();
  RESEARCH_OK(again, research::create_extension_page_context(Database(db), ws, request));
  EXPECT_EQ(again.id, saved.id);
  EXPECT_EQ(again.text_hash, research::text_hash("# md"));
  EXPECT_EQ(texts("SELECT status FROM workspace_inbox_items"), std::vector<std::string>{"done"});

  // "Reader" is not "reader"; the reader and session destinations.
  RESEARCH_OK(capital,
              research::create_extension_page_context(Database(db), ws, page("https://example.org/b", "Reader")));
  // The destination is compared with its case, and an unknown value is treated as the inbox.
  EXPECT_EQ(capital.status, "inbox");
  RESEARCH_OK(reader,
              research::create_extension_page_context(Database(db), ws, page("https://example.org/a", "reader")));
  // The destination is part of a page's identity: the same URL saved for the reader is a separate
  // page.
  EXPECT_NE(reader.id, saved.id);
  // This page has no description, so the summary takes the fixed fallback text.
  EXPECT_EQ(texts("SELECT reason || '|' || summary FROM workspace_inbox_items WHERE kind = 'extension-page-reader'"),
            std::vector<std::string>{"Open in Desktop Reader|Extension page context"});
  auto blank = page("https://example.org/s", "session");
  blank.snapshot.title = "   ";
  RESEARCH_OK(in_session, research::create_extension_page_context(Database(db), ws, blank));
  EXPECT_EQ(in_session.title, "Untitled page");
  // With neither content text nor markdown, the URL itself is hashed.
  EXPECT_EQ(in_session.text_hash, research::text_hash("https://example.org/s"));
  // Three rows: page a for the inbox, page b, and page a for the reader. The second save of a
  // reused its row, and the session destination makes none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_inbox_items"), 3);
  // The log, unlike the inbox, gets a row for every save, including the repeated one: five saves,
  // five events.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'extension_page_context_saved'"), 5);
}

TEST_F(ResearchCapture, SessionsStayInTheirWorkspace) {
  auto input = session("S");
  // The second item has null metadata, which must be accepted as well.
  input.items = {{"page", "A", std::nullopt, Json{{"url", "https://a"}}}, {"note", "B", "epage_1", nullptr}};
  RESEARCH_OK(made, research::upsert_extension_research_session(Database(db), ws, input));
  EXPECT_TRUE(made.id.starts_with("ersession_"));
  EXPECT_EQ(made.status, "active");
  EXPECT_EQ(made.metadata, Json::object());

  auto update = session("S2");
  // Giving the id turns the call into an update of that session.
  update.id = made.id;
  update.summary = "sum";
  update.items = {{"page", "C", std::nullopt, Json::object()}};
  RESEARCH_OK(updated, research::upsert_extension_research_session(Database(db), ws, update));
  EXPECT_EQ(updated.id, made.id);
  EXPECT_EQ(updated.title, "S2");
  EXPECT_EQ(updated.created_at, made.created_at);
  // Items of an update are added to those already stored, not put in their place: two plus one
  // makes three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_research_session_items WHERE session_id = '" + made.id + "'"), 3);

  std::string other = add_workspace(dir / "other", false);
  auto foreign = session("Hijack");
  // A valid id is not enough: the session belongs to ws, so through the other workspace it counts
  // as not found.
  foreign.id = made.id;
  foreign.items = {{"page", "D", std::nullopt, Json::object()}};
  auto refused = research::upsert_extension_research_session(Database(db), other, foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Query returned no rows");
  EXPECT_EQ(texts("SELECT title || '|' || workspace_id FROM extension_research_sessions"),
            std::vector<std::string>{"S2|" + ws});
  // Still three, so item D was not left behind by the refused call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_research_session_items"), 3);
}

TEST_F(ResearchCapture, SessionsExportToTheirOwnDossierFiles) {
  auto input = session("Quellen f\u00fcr Kapitel 2");
  input.summary = "  Why  ";
  // Three shapes of item: a link with text over two lines, empty strings, and no metadata at all.
  // An empty url gives a plain name instead of a link, but an empty selectedText still writes its
  // sub-item, because the key is present.
  input.items = {{"page", "A", std::nullopt, Json{{"url", "https://a"}, {"selectedText", "line1\nline2"}}},
                 {"page", "B", std::nullopt, Json{{"url", ""}, {"selectedText", ""}}},
                 {"note", "C", std::nullopt, nullptr}};
  RESEARCH_OK(made, research::upsert_extension_research_session(Database(db), ws, input));
  RESEARCH_OK(dossier, research::export_extension_research_session_to_dossier(Database(db), ws, made.id));
  EXPECT_TRUE(dossier.id.starts_with("wdossier_"));
  EXPECT_EQ(dossier.title, "Research Session \u00b7 Quellen f\u00fcr Kapitel 2");
  EXPECT_EQ(dossier.query, "Quellen f\u00fcr Kapitel 2");
  EXPECT_EQ(dossier.relative_path, "dossiers/Research-Session-Quellen-f-r-Kapitel-2.md");
  const std::string expected =
      "# Research Session \u00b7 Quellen f\u00fcr Kapitel 2\n\n## Summary\n\nWhy\n\n## Session Sources\n\n"
      "- [A](https://a)\n  - line1 line2\n- B\n  - \n- C\n\n## Evidence Inbox\n\n";
  EXPECT_EQ(dossier.markdown, expected);
  // The file and the stored markdown must be identical, since later appends work with both.
  EXPECT_EQ(vessa::testing::read_text(root / *dossier.relative_path), expected);
  EXPECT_EQ(texts("SELECT status FROM extension_research_sessions"), std::vector<std::string>{"exported"});

  // Two Chinese titles reduce to the same stem; both files are kept.
  RESEARCH_OK(first, research::upsert_extension_research_session(Database(db), ws, session("\u7b2c\u4e00\u8f6e")));
  RESEARCH_OK(second, research::upsert_extension_research_session(Database(db), ws, session("\u7b2c\u4e8c\u8f6e")));
  RESEARCH_OK(one, research::export_extension_research_session_to_dossier(Database(db), ws, first.id));
  RESEARCH_OK(two, research::export_extension_research_session_to_dossier(Database(db), ws, second.id));
  // Nothing of the Chinese title survives in the name, and no trailing dash is left.
  EXPECT_EQ(one.relative_path, "dossiers/Research-Session.md");
  ASSERT_TRUE(two.relative_path.has_value());
  // The name is already taken, so the second export gets a suffix instead of overwriting the first
  // file.
  EXPECT_NE(two.relative_path, one.relative_path);
  EXPECT_TRUE(two.relative_path->starts_with("dossiers/Research-Session-")) << *two.relative_path;
  EXPECT_NE(vessa::testing::read_text(root / *one.relative_path).find("\u7b2c\u4e00\u8f6e"), std::string::npos);
  EXPECT_NE(vessa::testing::read_text(root / *two.relative_path).find("\u7b2c\u4e8c\u8f6e"), std::string::npos);

  std::string other = add_workspace(dir / "other", false);
  auto foreign = research::export_extension_research_session_to_dossier(Database(db), other, first.id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "Query returned no rows");
  // One dossier from the first export and two from the Chinese titles; the refused export added no
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_dossiers"), 3);

  // A session kept for a workspace id that names no registered workspace has no folder to go to.
  RESEARCH_OK(stray, research::upsert_extension_research_session(Database(db), "workspace_unregistered", session("S")));
  auto lost = research::export_extension_research_session_to_dossier(Database(db), "workspace_unregistered", stray.id);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), "workspace not found");
  // The session was found this time, but the missing folder stops the export before a dossier row
  // is left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_dossiers"), 3);
}

TEST_F(ResearchCapture, EvidenceIsAppendedWithoutLosingHandEdits) {
  RESEARCH_OK(made, research::upsert_extension_research_session(Database(db), ws, session("Evidence")));
  RESEARCH_OK(dossier, research::export_extension_research_session_to_dossier(Database(db), ws, made.id));
  const fs::path file = root / *dossier.relative_path;
  const std::string edited = dossier.markdown + "hand-written line\n";
  // The edit goes to the file only, so the database copy is now behind. An append that started
  // from the stored markdown would lose this line.
  vessa::testing::write_text(file, edited);

  // The padding and the line break show what is cleaned up: the quote is folded onto one line, and
  // selector and note are trimmed.
  research::ExtensionDossierEvidenceRequest request{dossier.id, "https://e", "Quote", "  picked\ntext  ", "md",
                                                    " #sel ", "  my note "};
  RESEARCH_OK(first, research::append_extension_dossier_evidence(Database(db), ws, request));
  const std::string on_disk = vessa::testing::read_text(file);
  EXPECT_EQ(first.markdown, on_disk);
  ASSERT_TRUE(on_disk.starts_with(edited)) << on_disk;
  // Cuts off the known text so that only the new entry remains. Its capture time varies, so the
  // start and the end are checked separately.
  const std::string entry = on_disk.substr(edited.size());
  EXPECT_TRUE(entry.starts_with("- **Quote** \u00b7 https://e\n  - Captured: ")) << entry;
  EXPECT_TRUE(entry.ends_with("\n  - Evidence: picked text\n  - Note: my note\n  - Selector: `#sel`\n\n")) << entry;

  // A dossier without the section (one generated elsewhere) gets it once; blank parts write nothing.
  std::string plain = add_dossier(ws, "Plain", "# Plain\n");
  // The quote is blank but markdown is given: the markdown must not be used in its place.
  research::ExtensionDossierEvidenceRequest blank{plain, "u", "t", "   ", "markdown wins not", "  ", " "};
  RESEARCH_OK(second, research::append_extension_dossier_evidence(Database(db), ws, blank));
  RESEARCH_OK(third, research::append_extension_dossier_evidence(Database(db), ws, blank));
  EXPECT_TRUE(second.markdown.starts_with("# Plain\n\n## Evidence Inbox\n\n- **t** \u00b7 u\n  - Captured: "));
  // The entry ends right after the Z of its capture time, so no evidence, note or selector line
  // follows.
  EXPECT_TRUE(second.markdown.ends_with("Z\n\n")) << second.markdown;
  // First and last occurrence coincide, so the second append reused the heading.
  EXPECT_EQ(third.markdown.find("## Evidence Inbox"), third.markdown.rfind("## Evidence Inbox"));

  std::string other = add_workspace(dir / "other", false);
  // The dossier id is valid but belongs to ws, so the other workspace cannot append to it.
  auto foreign = research::append_extension_dossier_evidence(Database(db), other, request);
  EXPECT_EQ(foreign.error(), "Query returned no rows");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
