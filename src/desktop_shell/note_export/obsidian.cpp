/*
 * Writes Obsidian vaults in two forms: the whole library, and a single packet placed in an inbox
 * folder. For the library, a LibraryWriter receives begin with the counts, then the records kind
 * by kind, then finish; each record becomes a note with front matter plus a line in its kind's
 * index. Overloads chosen by record type supply the heading and the text, while the kind number
 * ties together folders, counts, file names and the open index. The packet form builds its note
 * directly and shares only the settings files and the naming helpers with the library form.
 */
#include "desktop_shell/note_export/obsidian.hpp"

#include <functional>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/export_names.hpp"
#include "desktop_shell/note_export/images.hpp"
#include "desktop_shell/note_export/library_writer.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace store = viewpoint_store;
namespace text = core::text;

namespace {
// Values placed inside a list line or a heading go through here. Longer texts such as content,
// notes, card sides and abstracts are appended unchanged, so their own Markdown keeps working.
std::string md(std::string_view value) { return markdown_inline(value); }

// A blockquote with "> " before every line, so a later line cannot leave the quote.
std::string quoted(std::string_view selection) {
  // A selection of "a", a line break and "b" becomes "> a" and "> b". A line break at the very end
  // would add an empty quote line, which is why the caller trims first.
  std::string out = "> ";
  for (char c : selection) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

// The parts are kept bare: the front matter has no "---" fences and the body has no title line.
// VaultWriter::note adds both when it joins them.
struct Note {
  std::string heading;
  std::string front;  // front-matter lines
  std::string body;
};

// The note's heading: its text field made one line and cut, or the kind's fallback.
std::string heading_of(const store::DesktopViewpointRecord& r) { return note_heading(r.content, "观点 " + r.id); }
std::string heading_of(const store::DesktopLocalAnnotationRecord& r) { return note_heading(r.note, "批注 " + r.id); }
std::string heading_of(const store::DesktopLocalFlashcardRecord& r) { return note_heading(r.front, "闪卡 " + r.id); }
// Papers, books and articles fall back to the id alone, while the three kinds above put a kind
// word before it.
std::string heading_of(const store::DesktopLocalPaperRecord& r) { return note_heading(r.title, r.id); }
std::string heading_of(const store::DesktopLocalBookRecord& r) { return note_heading(r.title, r.id); }
std::string heading_of(const store::DesktopLocalArticleRecord& r) { return note_heading(r.title, r.id); }

// This and the following overloads use nothing but their arguments, which lets the text be built
// later on another thread. The explicit string_view keeps plain text on the text form of
// append_yaml_line: a bare literal is a pointer, and C++ prefers converting that to bool over
// building a string_view.
Note build_note(const store::DesktopViewpointRecord& r, std::string heading) {
  Note n{std::move(heading), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("viewpoint"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  append_yaml_line(n.front, "sourceType", r.source_type);
  append_yaml_line(n.front, "sourceId", r.source_id);
  append_yaml_line(n.front, "syncStatus", std::string_view(r.sync_status));
  append_yaml_line(n.front, "isPrivate", r.is_private);
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  n.body = r.content + "\n\n## 元数据\n";
  append_export_source_details(n.body, "来源类型", r.source_type, r.source_id, "MANUAL");
  n.body += "- 同步状态：" + md(r.sync_status) + "\n";
  n.body += "- 创建时间：" + md(r.created_at) + "\n";
  append_export_citations(n.body, r.citations);
  return n;
}

Note build_note(const store::DesktopLocalAnnotationRecord& r, std::string heading) {
  Note n{std::move(heading), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("annotation"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  append_yaml_line(n.front, "targetType", std::string_view(r.target_type));
  append_yaml_line(n.front, "targetId", std::string_view(r.target_id));
  append_yaml_line(n.front, "blockId", std::string_view(r.block_id));
  append_yaml_line(n.front, "sourceType", r.source_type);
  append_yaml_line(n.front, "sourceId", r.source_id);
  append_yaml_line(n.front, "syncStatus", std::string_view(r.sync_status));
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  // A blank selection drops the whole section, heading included, so the note then starts with the
  // annotation text.
  if (!text::is_blank(r.selected_text)) n.body += "## 选区\n" + quoted(text::trim(r.selected_text)) + "\n\n";
  n.body += "## 注记\n" + r.note + "\n\n## 元数据\n";
  n.body += "- 目标：" + md(r.target_type) + " " + md(r.target_id) + "\n";
  n.body += "- Block：" + md(r.block_id) + "\n";
  append_export_source_details(n.body, "来源", r.source_type, r.source_id, "MANUAL");
  append_export_citations(n.body, r.citations);
  return n;
}

Note build_note(const store::DesktopLocalFlashcardRecord& r, std::string heading) {
  Note n{std::move(heading), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("flashcard"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  append_yaml_line(n.front, "source", std::string_view(r.source));
  append_yaml_line(n.front, "sourceType", r.source_type);
  append_yaml_line(n.front, "sourceId", r.source_id);
  append_yaml_line(n.front, "level", r.level);
  append_yaml_line(n.front, "daysUntilReview", r.days_until_review);
  append_yaml_line(n.front, "reviewCount", r.review_count);
  append_yaml_line(n.front, "lastReviewedAt", r.last_reviewed_at);
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  n.body = "## 正面\n" + r.front + "\n\n## 背面\n" + r.back + "\n\n## 复习\n- 次数：" + std::to_string(r.review_count) +
           "\n- 下次复习：" + std::to_string(r.days_until_review) + " 天后\n\n## 元数据\n- 来源：" + md(r.source) + "\n";
  append_export_source_details(n.body, "来源类型", r.source_type, r.source_id, "-");
  n.body += "- 创建时间：" + md(r.created_at) + "\n";
  return n;
}

Note build_note(const store::DesktopLocalPaperRecord& r, std::string heading) {
  Note n{std::move(heading), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("paper"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  append_yaml_line(n.front, "authors", r.authors);
  append_yaml_line(n.front, "year", r.year);
  append_yaml_line(n.front, "arxivId", r.arxiv_id);
  append_yaml_line(n.front, "doi", r.doi);
  append_yaml_line(n.front, "sourceUrl", std::string_view(r.source_url));
  append_yaml_line(n.front, "pdfUrl", r.pdf_url);
  append_yaml_line(n.front, "syncStatus", std::string_view(r.sync_status));
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  // Author, year and source lines are written for every paper, whereas DOI and arXiv lines appear
  // only when the record has them.
  n.body = "- 作者：" + md(join(r.authors, ", ")) + "\n- 年份：" + std::to_string(r.year) + "\n- 来源：" + md(r.source_url) + "\n";
  if (r.doi) n.body += "- DOI：" + md(*r.doi) + "\n";
  if (r.arxiv_id) n.body += "- arXiv：" + md(*r.arxiv_id) + "\n";
  n.body += "\n## 摘要\n" + r.abstract_text;
  return n;
}

Note build_note(const store::DesktopLocalBookRecord& r, std::string heading) {
  Note n{std::move(heading), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("book"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  append_yaml_line(n.front, "authorString", r.author_string);
  append_yaml_line(n.front, "isbn", r.isbn);
  append_yaml_line(n.front, "sourceUrl", std::string_view(r.source_url));
  append_yaml_line(n.front, "coverImageUrl", r.cover_image_url);
  append_yaml_line(n.front, "syncStatus", std::string_view(r.sync_status));
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  // The dash stands in only for an absent value; an author or ISBN that is present but empty is
  // passed on as empty text.
  n.body = "- 作者：" + md(r.author_string.value_or("-")) + "\n- ISBN：" + md(r.isbn.value_or("-")) + "\n- 来源：" + md(r.source_url) + "\n";
  return n;
}

Note build_note(const store::DesktopLocalArticleRecord& r, std::string heading) {
  Note n{std::move(heading), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("article"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  // Absent optional fields are left out of an article's front matter here. The exception is
  // markdownKey, which is written for every article, with empty text when there is no key.
  if (r.author_string) append_yaml_line(n.front, "authorString", std::string_view(*r.author_string));
  append_yaml_line(n.front, "sourceUrl", std::string_view(r.source_url));
  if (r.canonical_url) append_yaml_line(n.front, "canonicalUrl", std::string_view(*r.canonical_url));
  if (r.site_name) append_yaml_line(n.front, "siteName", std::string_view(*r.site_name));
  if (r.published_at) append_yaml_line(n.front, "publishedAt", std::string_view(*r.published_at));
  if (!r.summary.empty()) append_yaml_line(n.front, "summary", std::string_view(r.summary));
  append_yaml_line(n.front, "markdownKey", std::string_view(r.markdown_key.value_or("")));
  append_yaml_line(n.front, "syncStatus", std::string_view(r.sync_status));
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  if (r.author_string) n.body += "- 作者：" + md(*r.author_string) + "\n";
  if (r.published_at) n.body += "- 发布：" + md(*r.published_at) + "\n";
  n.body += "- 来源：" + md(r.source_url) + "\n";
  if (!r.summary.empty()) n.body += "\n## 摘要\n" + r.summary + "\n";
  // The note names the storage key of the article's Markdown; the article text itself is not
  // copied into the note.
  if (r.markdown_key) n.body += "\n> 📄 Markdown 内容存储于：" + md(*r.markdown_key) + "\n";
  return n;
}

// The name goes into the note's file stem. The last field follows the number directly and so
// begins with its own space: three viewpoints read "共 3 条观点。".
struct Kind {
  const char* folder;
  const char* name;
  const char* index_title;
  const char* count_after;
};

// The position in this table is the kind number. The add overloads, names_, counts_ and the labels
// in finish use the same order, so a reordering has to change all of them together.
const Kind kKinds[] = {
    {"01 Viewpoints", "viewpoint", "观点索引", " 条观点。"}, {"02 Annotations", "annotation", "批注索引", " 条批注。"},
    {"03 Flashcards", "flashcard", "闪卡索引", " 张闪卡。"}, {"04 Papers", "paper", "论文索引", " 篇论文。"},
    {"05 Books", "book", "图书索引", " 本图书。"},         {"06 Articles", "article", "文章索引", " 篇文章。"},
};

// Notes kind by kind; each kind's index is streamed beside its notes and closed when the next begins.
class VaultWriter final : public LibraryWriter {
 public:
  VaultWriter(fs::path vault, std::string exported_at, ExportFiles files)
      : vault_(std::move(vault)), exported_at_(std::move(exported_at)), files_(files) {
    // The index shares the folder with the notes, so its name is set aside before any note claims
    // one.
    for (auto& names : names_) names.reserve("_index.md");
  }
  // Has to run before the first add. The counts are stored now because each index states its total
  // in the header, ahead of the lines that follow, and the folders must exist before indexes and
  // notes are opened in them.
  core::Status begin(const LibraryCounts& counts) override {
    counts_ = counts;
    for (const auto& kind : kKinds)
      if (auto made = make_folder(vault_ / kind.folder); !made) return made;
    if (auto made = make_folder(vault_ / "90 Meta"); !made) return made;
    if (auto made = make_folder(vault_ / ".obsidian"); !made) return made;
    return write_settings(vault_ / ".obsidian", files_);
  }
  // Records must arrive in ascending kind order. advance_to only moves forward, so a record of an
  // earlier kind arriving late would be listed in whichever index is open by then.
  core::Status add(const store::DesktopViewpointRecord& r) override { return note(0, r); }
  core::Status add(const store::DesktopLocalAnnotationRecord& r) override { return note(1, r); }
  core::Status add(const store::DesktopLocalFlashcardRecord& r) override { return note(2, r); }
  core::Status add(const store::DesktopLocalPaperRecord& r) override { return note(3, r); }
  core::Status add(const store::DesktopLocalBookRecord& r) override { return note(4, r); }
  core::Status add(const store::DesktopLocalArticleRecord& r) override { return note(5, r); }

  core::Status finish() override {
    // Asking for kind 6, one past the last, closes the open index and creates those of any kinds
    // still to come. This way the navigation links below find an index even for kinds without
    // records.
    if (auto moved = advance_to(6); !moved) return moved;
    std::string home = "# vessamark Obsidian Vault\n\n- 导出时间：" + exported_at_ + "\n";
    const char* labels[] = {"观点", "批注", "闪卡", "论文", "图书", "文章"};
    for (int k = 0; k < 6; ++k) home += std::string("- ") + labels[k] + "：" + std::to_string(counts_[k]) + "\n";
    home += "\n## 导航\n";
    // These targets repeat the folder names of kKinds and the index file name, so renaming a
    // folder there means changing its link here. The part after the bar is the text shown.
    for (const char* link : {"01 Viewpoints/_index|观点", "02 Annotations/_index|批注", "03 Flashcards/_index|闪卡",
                             "04 Papers/_index|论文", "05 Books/_index|图书", "06 Articles/_index|文章",
                             "90 Meta/Restore Guide|恢复说明"})
      home += std::string("- [[") + link + "]]\n";
    home += "\n## 说明\n这份 vault 会保留 `manifest.json` 与 `snapshots/*.json`，既可直接在 Obsidian 中浏览，也可继续用于 "
            "vessamark 的恢复链。\n";
    if (auto w = files_.write(vault_ / "00 Home.md", home); !w) return w;
    return files_.write(vault_ / "90 Meta" / "Restore Guide.md",
                        "# 恢复说明\n\n将当前目录作为恢复路径输入到 `Settings -> Storage & Sync -> "
                        "恢复导出目录`，即可恢复本地观点、批注、闪卡、论文、图书、文章与偏好设置。\n\n恢复依赖根目录下的 "
                        "`manifest.json` 与 `snapshots/*.json`，请不要手动删除。\n");
  }

  // Static, so the packet export can write the same settings without building a whole vault
  // writer. It makes the folder itself because it can also be called through
  // write_obsidian_settings_files, without begin.
  static core::Status write_settings(const fs::path& obsidian, const ExportFiles& files) {
    if (auto made = make_folder(obsidian); !made) return made;
    core::Json app = core::Json::object();
    app["newLinkFormat"] = "shortest";
    app["showInlineTitle"] = true;
    app["strictLineBreaks"] = false;
    // Matches the exported notes, whose navigation uses double-bracket links.
    app["useMarkdownLinks"] = false;
    if (auto w = files.write(obsidian / "app.json", core::json::write_pretty(app)); !w) return w;
    return files.write(obsidian / "core-plugins.json",
                       "[\n  \"file-explorer\",\n  \"search\",\n  \"outline\",\n  \"backlink\"\n]");
  }

 private:
  // Closes the open kind's index and opens those up to `kind` (an empty kind keeps its header only).
  core::Status advance_to(int kind) {
    // From the initial -1, a first record of kind 2 opens and closes indexes 0 and 1, leaving each
    // with its header, then leaves index 2 open. A further record of kind 2 skips the loop.
    while (current_ < kind) {
      // At -1 no index has been opened yet, so there is nothing to close.
      if (current_ >= 0)
        if (auto closed = index_.close(); !closed) return closed;
      // Moving from 5 to 6 has to stop here, after the last index is closed and before kKinds is
      // read past its end.
      if (++current_ >= 6) break;
      const Kind& k = kKinds[current_];
      auto opened = StreamedFile::open(vault_ / k.folder / "_index.md", files_);
      if (!opened) return core::fail(opened.error());
      index_ = std::move(*opened);
      if (auto w = index_.append(std::string("# ") + k.index_title + "\n\n共 " + std::to_string(counts_[current_]) +
                                 k.count_after + "\n\n");
          !w)
        return w;
    }
    return {};
  }

  // Name and index line here, in record order; the note text itself may be built on a writer thread.
  template <class R>
  core::Status note(int kind, const R& record) {
    // Comes first because index_ must already be this kind's file when the line is appended below.
    if (auto moved = advance_to(kind); !moved) return moved;
    const Kind& k = kKinds[kind];
    std::string heading = heading_of(record);
    // Each kind has its own set of names, so notes in different folders may share a file name.
    const std::string file = names_[kind].claim(build_obsidian_note_stem(k.name, heading, record.id), ".md", record.id);
    // The link is built from the claimed name, not the proposed stem, so it follows any change
    // made by the claim. Dropping three characters removes ".md".
    if (auto w = index_.append("- " + obsidian_link(k.folder, file.substr(0, file.size() - 3), heading) + "\n"); !w)
      return w;
    // The closure owns a copy of the record and the heading, since it may run after add has
    // returned and the caller's record is gone. The heading can be moved only now, because the
    // index line above still needed it.
    return files_.write_made(vault_ / k.folder / file, [record, heading = std::move(heading)] {
      const Note n = build_note(record, heading);
      return "---\n" + n.front + "---\n\n# " + md(n.heading) + "\n\n" + n.body;
    });
  }

  // Root of the vault; every path the writer uses is built from it.
  fs::path vault_;
  std::string exported_at_;
  ExportFiles files_;
  // Indexed by kind number and supplied through begin; not counted from the notes actually added.
  LibraryCounts counts_{};
  FolderNames names_[6];
  // Kind whose index is open: -1 before the first, 0 to 5 while writing, 6 once finish has closed
  // the last.
  int current_ = -1;
  // One stream is enough because an index is closed before the next is opened.
  StreamedFile index_;
};
}  // namespace

// Building the writer touches no files; the output starts with begin.
std::unique_ptr<LibraryWriter> obsidian_vault_writer(fs::path folder, std::string exported_at, ExportFiles files) {
  return std::make_unique<VaultWriter>(std::move(folder), std::move(exported_at), files);
}

core::Status write_obsidian_settings_files(const fs::path& obsidian) {
  return VaultWriter::write_settings(obsidian, ExportFiles{});
}

// Feeds an in-memory snapshot through the same writer, so both routes give the same vault layout.
core::Status write_obsidian_vault_export(const fs::path& vault, const std::string& exported_at,
                                         const DesktopExportSnapshot& s) {
  auto writer = obsidian_vault_writer(vault, exported_at, ExportFiles{});
  return write_snapshot(*writer, s);
}

core::Status write_note_packet_obsidian_export(const fs::path& vault, const DesktopNotePacketExportPayload& packet,
                                               const DesktopNoteExportSettings& settings) {
  // Images are processed on a copy, leaving the caller's packet as it was. File name, front matter
  // and packet.json are all taken from this copy after that step.
  DesktopNotePacketExportPayload copy = packet;

  // The segments serve two purposes: with A and B, the folder is A/B below the vault and the link
  // text is "A/B". The link is joined with a slash by hand because Obsidian uses slashes on every
  // system, unlike native paths.
  std::vector<std::string> kept = folder_segments(settings.obsidian_inbox_folder);
  if (kept.empty()) kept.push_back("01 Inbox");
  fs::path inbox = vault;
  for (const auto& part : kept) inbox /= part;
  const std::string inbox_text = join(kept, "/");
  const std::string markdown = process_note_packet_images(vault, copy, inbox);

  std::string file_name = note_packet_file_name(copy);
  // The word "note" marks a missing name. A file name without ".md" and one that is exactly
  // "note.md" both end up here, and the next line builds a stem from title and packet kind
  // instead.
  std::string stem = file_name.ends_with(".md") ? file_name.substr(0, file_name.size() - 3) : "note";
  if (stem == "note") stem = build_obsidian_note_stem("extension-note", copy.title, copy.packet_kind);
  // A name that fits the file system and is valid on every system.
  const std::string file = FolderNames{}.claim(stem, ".md", stem);
  // The claim may have altered the stem, so it is read back from the result. The note's path and
  // the link in the home page both use this value and stay in step.
  stem = file.substr(0, file.size() - 3);

  if (auto made = make_folder(inbox); !made) return made;
  if (auto made = make_folder(vault / "90 Meta"); !made) return made;
  if (auto w = write_obsidian_settings_files(vault / ".obsidian"); !w) return w;

  std::string note;
  const std::string& mode = settings.frontmatter_mode;
  // "off" writes no front matter and "minimal" only title and tags. Any other value, an empty one
  // included, gets the full set.
  if (mode != "off") {
    note = "---\n";
    if (mode == "minimal") {
      append_yaml_line(note, "title", std::string_view(copy.title));
      append_yaml_line(note, "tags", copy.tags);
    } else {
      append_yaml_line(note, "vessaType", std::string_view("extension-note"));
      append_yaml_line(note, "packetKind", std::string_view(copy.packet_kind));
      append_yaml_line(note, "title", std::string_view(copy.title));
      append_yaml_line(note, "sourceUrl", copy.source_url);
      append_yaml_line(note, "sourceLabel", copy.source_label);
      append_yaml_line(note, "tags", copy.tags);
    }
    note += "---\n\n";
  }
  note += markdown;
  if (auto w = write_markdown(inbox / (stem + ".md"), note); !w) return w;
  std::string home = "# vessamark Extension Vault Export\n\n- 标题：" + md(copy.title) + "\n- 类型：" + md(copy.packet_kind) +
                     "\n\n## 导航\n- " + obsidian_link(inbox_text, stem, "最新导出") + "\n- [[90 Meta/packet|导出元数据]]\n";
  if (auto w = write_markdown(vault / "00 Home.md", home); !w) return w;
  // Written last, so an earlier failure returns before the packet's metadata is stored.
  return write_json_pretty(vault / "90 Meta" / "packet.json", to_json(copy));
}

}  // namespace vessa::desktop_shell::note_export
