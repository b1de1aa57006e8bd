// What a real folder can hold and what a caller can pass: a FIFO is refused without blocking, a
// path argument holding a NUL is refused whole, and no write of ours follows a link out of the
// workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "../research_fixture.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_dossiers.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

namespace fs = std::filesystem;

class WorkspacePaths : public ResearchDb {
 protected:
  // The base fixture's set-up comes first, because `add_workspace` builds on what it prepares.
  void SetUp() override {
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
  }
  std::string ws;
};

TEST_F(WorkspacePaths, AFifoIsRefusedWithoutBlocking) {
  // The name ends in ".md", so the refusal has to come from the file's type and not from its
  // extension.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0644), 0);
  // Nothing ever writes to the FIFO: a blocking open or read would hang here.
  auto read = desktop_read_workspace_file(Database(db), ws, "pipe.md");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "not a regular file");
  auto indexed = index_workspace_file_after_write(Database(db), ws, root / "pipe.md");
  ASSERT_FALSE(indexed.has_value());
  EXPECT_EQ(indexed.error(), "not a regular file");
  EXPECT_EQ(read_regular_file(root / "pipe.md").error(), "not a regular file");

  // A scan passes the FIFO by and indexes the rest.
  vessa::testing::write_text(root / "note.md", "# Note\n");
  // Only note.md is counted, and the scan as a whole still succeeds.
  RESEARCH_OK(scanned, scan_workspace(Database(db), ws));
  EXPECT_EQ(scanned.indexed, 1u);
}

TEST_F(WorkspacePaths, APathArgumentHoldingANulIsRefused) {
  vessa::testing::write_text(root / "notes" / "with-id.md", "# With id\n");
  // The length is given explicitly: built from the literal alone, the string would end at the NUL
  // and be empty, and no case below would test anything.
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> call;  // the error, if any
  };
  // The calls return results with different value types, so this is generic and reduces each to
  // its error. A call that succeeds gives `nullopt`, which fails the comparison below under the
  // case's name.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  // System calls end a path at the first NUL. "notes/with-id.md", NUL, ".png" would thus open
  // with-id.md while a look at the extension sees ".png". In each case the part before the NUL
  // names something that exists, so cutting the text short would succeed instead of failing.
  const Case cases[] = {
      {"read",
       [&] { return error_of(desktop_read_workspace_file(Database(db), ws, "notes/with-id.md" + nul + ".png")); }},
      {"open", [&] { return error_of(desktop_open_workspace_path((root / "notes").string() + nul + "/nonexistent")); }},
      {"create",
       [&] { return error_of(create_workspace(Database(db), {.name = "n", .root_path = root.string() + nul + "x"})); }},
      {"update",
       [&] { return error_of(update_workspace(Database(db), ws, {.root_path = root.string() + nul + "x"})); }},
      {"link",
       [&] {
         return error_of(link_workspace_file_to_entity(Database(db), ws, "notes/with-id.md" + nul, "article", "a"));
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), std::optional<std::string>("path contains a NUL character")) << c.name;
  }
  // The refused create added no row, and the refused update left the stored root as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(texts("SELECT root_path FROM workspaces")[0], root.string());
}

TEST_F(WorkspacePaths, DossiersAreNotWrittenThroughALinkOutOfTheWorkspace) {
  vessa::testing::TempDir outside;
  // The workspace's own "dossiers" folder is now a link, so a path that looks inside by its text
  // leads outside.
  fs::create_symlink(outside.path(), root / "dossiers");

  research::ExtensionResearchSessionInput session;
  session.title = "Linked";
  // Saving the session succeeds despite the link; the refusal is expected only when it is exported
  // to a file.
  RESEARCH_OK(made, research::upsert_extension_research_session(Database(db), ws, session));
  auto exported = research::export_extension_research_session_to_dossier(Database(db), ws, made.id);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error(), "path escapes workspace");

  auto generated = generate_research_dossier(Database(db), {.workspace_id = ws, .title = "Generated"});
  ASSERT_FALSE(generated.has_value());
  EXPECT_EQ(generated.error(), "path escapes workspace");

  // A dossier row that names a file behind the link: the appended evidence is refused as a whole.
  vessa::testing::write_text(outside.path() / "old.md", "# Old\n");
  const std::string dossier = add_dossier(ws, "Old", "# Old\n", "dossiers/old.md");
  research::ExtensionDossierEvidenceRequest request{dossier, "https://e", "Quote", "picked", "", "", ""};
  auto appended = research::append_extension_dossier_evidence(Database(db), ws, request);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), "path escapes workspace");
  EXPECT_EQ(vessa::testing::read_text(outside.path() / "old.md"), "# Old\n");

  std::size_t written = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside.path())) ++written;
  EXPECT_EQ(written, 1u) << "only the file the test put there";
  // The one row is the one `add_dossier` made: neither the refused export nor the refused
  // generation left a dossier without a file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_dossiers"), 1);
}

TEST_F(WorkspacePaths, WriteTargets) {
  vessa::testing::TempDir outside;
  fs::create_directories(root / "in");
  fs::create_symlink(root / "in", root / "inner-link");
  fs::create_symlink(outside.path(), root / "out-link");
  // The target of this link does not exist, so code that creates missing folders could be led to
  // make it outside.
  fs::create_symlink(outside.path() / "missing", root / "dangling");
  vessa::testing::write_text(root / "in" / "real.md", "x");
  fs::create_symlink(root / "in" / "real.md", root / "file-link.md");
  fs::create_symlink(outside.path() / "o.md", root / "out-file.md");
  // The temporary folder may itself be reached through a link, and accepted targets come back with
  // links resolved, so the expected paths start from the resolved root.
  const fs::path real_root = fs::canonical(root);
  struct Case {
    fs::path target;
    std::optional<fs::path> lands;  // none: refused
  };
  // A link is judged by where it ends: "inner-link/new.md" lands at "in/new.md" and is accepted,
  // while "out-file.md" is refused although the file it points to does not exist yet. In the last
  // case "in/.." is the root and the second ".." its parent, so the target lies outside.
  const Case cases[] = {
      {root / "in" / "new.md", real_root / "in" / "new.md"},
      {root / "inner-link" / "new.md", real_root / "in" / "new.md"},
      {root / "file-link.md", real_root / "in" / "real.md"},
      {root / "out-link" / "new.md", std::nullopt},
      {root / "out-file.md", std::nullopt},
      {root / "in" / ".." / ".." / "escape.md", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = workspace_write_target(root, c.target);
    if (c.lands) {
      ASSERT_TRUE(target.has_value()) << c.target << ": " << target.error();
      EXPECT_EQ(*target, *c.lands) << c.target;
    } else {
      ASSERT_FALSE(target.has_value()) << c.target << " -> " << *target;
      EXPECT_EQ(target.error(), "path escapes workspace") << c.target;
    }
  }
  EXPECT_EQ(create_workspace_folder(root, root / "dangling" / "sub").error(), "path escapes workspace");
  // The error alone is not enough: the folder behind the dangling link must not have been created
  // on the way.
  EXPECT_FALSE(fs::exists(outside.path() / "missing"));
  // Neither "a" nor "b" exists yet, so missing parents are made too, and the resolved path is
  // returned.
  RESEARCH_OK(made, create_workspace_folder(root, root / "a" / "b"));
  EXPECT_EQ(made, real_root / "a" / "b");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
