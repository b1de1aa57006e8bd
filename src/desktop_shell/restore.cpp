/*
 * Turns the library and its preferences into one snapshot, and puts an export folder back into the
 * database and the stored settings. The JSON writer, the shape and the database reader share one
 * snapshot struct, so a new kind of record has to be added to each of them and to the restore
 * path. A restore loads and parses the folder completely, then takes the settings lock, replaces
 * the tables one after another and writes the preferences last. Credentials are blanked by one
 * function here and filled in again from the stored settings by another.
 */
#include "desktop_shell/restore.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace json = core::json;
namespace store = viewpoint_store;
namespace domain = viewpoint_store::domain;
using core::OrderedJson;

// Keys come out in the order they are assigned here, because the ordered JSON type keeps insertion
// order. The names must match those in export_snapshot_shape, or a written bundle would not read
// back.
OrderedJson to_json(const DesktopExportSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["preferences"] = to_json(snapshot.preferences);
  out["viewpoints"] = store::to_json(snapshot.viewpoints);
  out["annotations"] = store::to_json(snapshot.annotations);
  out["flashcards"] = store::to_json(snapshot.flashcards);
  out["papers"] = store::to_json(snapshot.papers);
  out["books"] = store::to_json(snapshot.books);
  out["articles"] = store::to_json(snapshot.articles);
  return out;
}

// The shape is a function-local static, built on the first call, so the returned reference stays
// valid for the rest of the program.
const json::Shape<DesktopExportSnapshot>& export_snapshot_shape() {
  using T = DesktopExportSnapshot;
  // Since each field is defaulted, a successful read does not tell which keys were present.
  // load_snapshot therefore looks at the parsed node itself to find out.
  static const json::Shape<T> shape{
      "DesktopExportSnapshot",
      {
          json::defaulted(json::record_field("preferences", &T::preferences, &preferences_shape)),
          json::defaulted(json::list_field("viewpoints", &T::viewpoints, &store::viewpoint_shape)),
          json::defaulted(json::list_field("annotations", &T::annotations, &store::annotation_shape)),
          json::defaulted(json::list_field("flashcards", &T::flashcards, &store::flashcard_shape)),
          json::defaulted(json::list_field("papers", &T::papers, &store::paper_shape)),
          json::defaulted(json::list_field("books", &T::books, &store::book_shape)),
          json::defaulted(json::list_field("articles", &T::articles, &store::article_shape)),
      }};
  return shape;
}

// Lists the kinds one after another and returns the first error, so a caller gets either a
// complete snapshot or none. The preferences are passed through as given; blanking credentials is
// a separate step.
core::Result<DesktopExportSnapshot> read_library_snapshot(const fs::path& db_path, DesktopPreferences preferences) {
  // The largest 64-bit value serves as both numeric arguments of the list calls that take them, so
  // no realistic library reaches a cap.
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  DesktopExportSnapshot snapshot;
  snapshot.preferences = std::move(preferences);
  auto viewpoints = domain::list_viewpoints(store::Database(db_path));
  if (!viewpoints) return core::fail(viewpoints.error());
  snapshot.viewpoints = std::move(*viewpoints);
  auto annotations = domain::list_annotations(store::Database(db_path));
  if (!annotations) return core::fail(annotations.error());
  snapshot.annotations = std::move(*annotations);
  auto flashcards = domain::list_flashcards(store::Database(db_path), kAll, kAll);
  if (!flashcards) return core::fail(flashcards.error());
  snapshot.flashcards = std::move(*flashcards);
  auto papers = domain::list_local_papers(store::Database(db_path), kAll, kAll);
  if (!papers) return core::fail(papers.error());
  snapshot.papers = std::move(*papers);
  auto books = domain::list_local_books(store::Database(db_path), kAll, kAll);
  if (!books) return core::fail(books.error());
  snapshot.books = std::move(*books);
  auto articles = domain::list_local_articles(store::Database(db_path), kAll, kAll);
  if (!articles) return core::fail(articles.error());
  snapshot.articles = std::move(*articles);
  return snapshot;
}

// Works on its own copy, so the caller's preferences keep their credentials. The four fields
// cleared here are the same four that keep_stored_credentials refills; a new credential needs a
// line in both.
DesktopPreferences preferences_without_credentials(DesktopPreferences preferences) {
  auto& targets = preferences.note_export;
  targets.joplin.token.clear();
  targets.notion.token.clear();
  targets.flomo.webhook_url.clear();
  targets.feishu.webhook_url.clear();
  return preferences;
}

// The counts go into a nested object under "restored", beside "ok", "message" and "path".
OrderedJson to_json(const DesktopRestoreResult& result) {
  OrderedJson counts = OrderedJson::object();
  counts["viewpoints"] = result.restored.viewpoints;
  counts["annotations"] = result.restored.annotations;
  counts["flashcards"] = result.restored.flashcards;
  counts["papers"] = result.restored.papers;
  counts["books"] = result.restored.books;
  counts["articles"] = result.restored.articles;
  OrderedJson out = OrderedJson::object();
  out["ok"] = result.ok;
  out["message"] = result.message;
  out["path"] = result.path;
  out["restored"] = std::move(counts);
  return out;
}

namespace {
// A snapshot as loaded; without "snapshots/articles.json" (exports made before articles were
// exported) the captured articles are left out and their table left alone.
struct LoadedSnapshot {
  DesktopExportSnapshot snapshot;
  // Stays true for a bundle, even one without an "articles" key; only the per-kind file layout can
  // turn it off.
  bool articles = true;
};

// The newest export layout this version reads: the manifest's "version".
constexpr std::uint64_t kExportVersion = 2;
// Must be spelled like the list fields of the snapshot shape. "preferences" is absent on purpose:
// a bundle holding only preferences does not count as a library.
constexpr std::string_view kListKeys[] = {"viewpoints", "annotations", "flashcards", "papers", "books", "articles"};

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// present and its read then fails with an error instead of passing for a missing file. A lookup
// that fails gives false.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A missing file gives nothing; a file that cannot be read or parsed is an error.
template <class R>
core::Result<std::optional<std::vector<R>>> read_kind(const fs::path& path, const json::Shape<R>& shape) {
  // The empty optional means no file, while a file holding an empty list gives an optional with an
  // empty vector. The caller treats the two differently.
  if (!something_at(path)) return std::optional<std::vector<R>>{};
  auto text = core::files::read_file(path);
  if (!text) return core::fail(text.error());
  auto list = json::read_list_text(*text, shape);
  if (!list) return core::fail(list.error());
  return std::optional<std::vector<R>>(std::move(*list));
}

// A kind the export always holds: its file is required, and its absence fails the restore with the
// read's own text before any table is touched.
template <class R>
core::Status take_kind(const fs::path& path, const json::Shape<R>& shape, std::vector<R>& into) {
  auto text = core::files::read_file(path);
  if (!text) return core::fail(text.error());
  auto list = json::read_list_text(*text, shape);
  if (!list) return core::fail(list.error());
  // Reached only after both the read and the parse succeed, so a failure leaves the target list as
  // it was.
  into = std::move(*list);
  return {};
}

// An export of a newer layout may hold kinds and fields this version would drop without a word:
// refused before anything is read into the library.
core::Status check_manifest_version(const core::Json& manifest) {
  if (!manifest.is_object()) return {};
  auto version = manifest.find("version");
  // Compared as a double, so fractions count too: 2 passes, 2.5 and 3 are refused. A manifest with
  // no version, or with one that is not a number, is accepted.
  if (version == manifest.end() || !version->is_number() || version->get<double>() <= kExportVersion) return {};
  return core::fail("该导出目录来自更新版本的 vessamark（导出格式 " + version->dump() +
                    "），当前版本无法恢复，请先升级应用。");
}

// The manifest, parsed and its version checked. Beside a bundle it is not needed: one that is
// missing or does not parse is passed over then.
core::Result<std::optional<core::Json>> read_manifest(const fs::path& folder, bool required) {
  using Found = std::optional<core::Json>;
  auto text = core::files::read_file(folder / "manifest.json");
  // With required set, a missing file is an error, so a successful result then holds a manifest
  // and the caller may dereference it directly.
  if (!text) return required ? core::Result<Found>(core::fail(text.error())) : Found{};
  auto manifest = json::parse(*text);
  if (!manifest) return required ? core::Result<Found>(core::fail(manifest.error())) : Found{};
  // Applies in both modes: a readable manifest with too new a version stops the restore even when
  // a bundle is there.
  if (auto checked = check_manifest_version(*manifest); !checked) return core::fail(checked.error());
  return Found(std::move(*manifest));
}

// Picks between two layouts. If the bundle exists, it alone supplies the data; otherwise
// preferences come from the manifest and each kind from its own file. Nothing here touches the
// database or the settings.
core::Result<LoadedSnapshot> load_snapshot(const fs::path& folder) {
  LoadedSnapshot loaded;
  const fs::path snapshots = folder / "snapshots";
  const fs::path bundle = snapshots / "export-bundle.json";
  if (something_at(bundle)) {
    // Called for the version check alone; the manifest's contents are not used beside a bundle.
    if (auto manifest = read_manifest(folder, false); !manifest) return core::fail(manifest.error());
    auto text = core::files::read_file(bundle);
    if (!text) return core::fail(text.error());
    // The parsed node is kept because it serves twice: to fill the record, and to scan its raw
    // keys below.
    auto node = json::parse_node(*text);
    if (!node) return core::fail(node.error());
    auto snapshot = json::read_record(*node, export_snapshot_shape());
    if (!snapshot) return core::fail(snapshot.error());
    // Every kind missing would empty all six tables: that is no export of a library.
    bool holds_a_kind = false;
    for (const auto& entry : node->entries)
      for (auto key : kListKeys) holds_a_kind = holds_a_kind || entry.first == key;
    // One known key is enough, even with an empty list. Kinds missing from such a bundle load as
    // empty lists and are restored as empty.
    if (!holds_a_kind) return core::fail("导出包中没有任何资料（观点、批注、闪卡、论文、图书或文章），未做恢复。");
    loaded.snapshot = std::move(*snapshot);
    return loaded;
  }
  auto manifest = read_manifest(folder, true);
  if (!manifest) return core::fail(manifest.error());
  if ((*manifest)->is_object() && (*manifest)->contains("preferences")) {
    auto preferences = json::read_record(json::node_of((**manifest)["preferences"]), preferences_shape());
    if (!preferences) return core::fail(preferences.error());
    loaded.snapshot.preferences = std::move(*preferences);
  } else {
    // A manifest without preferences restores the defaults instead of keeping the stored
    // preferences.
    loaded.snapshot.preferences = default_desktop_preferences();
  }
  auto& s = loaded.snapshot;
  if (auto r = take_kind(snapshots / "viewpoints.json", store::viewpoint_shape(), s.viewpoints); !r)
    return core::fail(r.error());
  if (auto r = take_kind(snapshots / "annotations.json", store::annotation_shape(), s.annotations); !r)
    return core::fail(r.error());
  if (auto r = take_kind(snapshots / "flashcards.json", store::flashcard_shape(), s.flashcards); !r)
    return core::fail(r.error());
  if (auto r = take_kind(snapshots / "papers.json", store::paper_shape(), s.papers); !r) return core::fail(r.error());
  if (auto r = take_kind(snapshots / "books.json", store::book_shape(), s.books); !r) return core::fail(r.error());
  auto articles = read_kind(snapshots / "articles.json", store::article_shape());
  if (!articles) return core::fail(articles.error());
  // An articles.json holding [] sets this to true and the table is emptied; with no such file it
  // is false and the table is skipped.
  loaded.articles = articles->has_value();
  if (loaded.articles) s.articles = std::move(**articles);
  return loaded;
}

// Exports carry no credentials: an empty one in the snapshot keeps what the store holds.
void keep_stored_credentials(DesktopPreferences& restored, const DesktopPreferences& current) {
  // For example, an empty restored value with "abc" stored becomes "abc", while a restored "xyz"
  // stays. An empty value in an export therefore never clears a stored credential.
  auto keep = [](std::string& value, const std::string& stored) {
    if (value.empty()) value = stored;
  };
  keep(restored.note_export.joplin.token, current.note_export.joplin.token);
  keep(restored.note_export.notion.token, current.note_export.notion.token);
  keep(restored.note_export.flomo.webhook_url, current.note_export.flomo.webhook_url);
  keep(restored.note_export.feishu.webhook_url, current.note_export.feishu.webhook_url);
}
}  // namespace

core::Result<DesktopRestoreResult> desktop_restore_markdown(const std::string& import_path) {
  // Surrounding whitespace is dropped first, so a blank path is refused, and the result reports
  // the trimmed path.
  const std::string folder_text(core::text::trim(import_path));
  if (folder_text.empty()) return core::fail("import_path is required");
  const fs::path folder(folder_text);
  if (!something_at(folder)) return core::fail("指定的导出目录不存在。");

  // Done before the lock is taken, so slow file reads or a bad export do not hold up other
  // settings writers.
  auto loaded = load_snapshot(folder);
  if (!loaded) return core::fail(loaded.error());
  const auto& s = loaded->snapshot;

  // Held to the settings write, so no other writer's change falls between our read and write.
  auto lock = lock_shell_state();
  // This state supplies the database path, the credentials to keep, and the other settings that
  // are written back unchanged.
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  const fs::path db_path(state->storage.db_path);

  if (auto r = domain::replace_viewpoints(store::Database(db_path), s.viewpoints); !r) return core::fail(r.error());
  if (auto r = domain::replace_annotations(store::Database(db_path), s.annotations); !r) return core::fail(r.error());
  if (auto r = domain::replace_flashcards(store::Database(db_path), s.flashcards); !r) return core::fail(r.error());
  if (auto r = domain::replace_local_papers(store::Database(db_path), s.papers); !r) return core::fail(r.error());
  if (auto r = domain::replace_local_books(store::Database(db_path), s.books); !r) return core::fail(r.error());
  if (loaded->articles)
    if (auto r = domain::replace_local_articles(store::Database(db_path), s.articles); !r) return core::fail(r.error());

  // A copy, because the snapshot is reached through a const reference and the credentials have to
  // be filled in.
  DesktopPreferences preferences = s.preferences;
  keep_stored_credentials(preferences, state->preferences);
  state->preferences = std::move(preferences);
  if (auto written = write_shell_state(std::move(*state)); !written) return core::fail(written.error());

  DesktopRestoreResult result;
  result.ok = true;
  result.message = "本地资料已从导出包恢复。";
  result.path = folder_text;
  // Filled by position, so the order must follow the fields of DesktopRestoreCounts. Skipped
  // articles count as 0, since their list stayed empty.
  result.restored = {s.viewpoints.size(), s.annotations.size(), s.flashcards.size(),
                     s.papers.size(),     s.books.size(),       s.articles.size()};
  return result;
}

}  // namespace vessa::desktop_shell
