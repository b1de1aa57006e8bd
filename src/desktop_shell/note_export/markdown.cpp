/*
 * Turns records and note packets into Markdown text and places it under names that don't clash.
 * Each page builder takes one record and returns a string; the directory writer claims a file
 * name, then hands the builder and a copy of the record to the file layer, which may run it on
 * another thread. A packet export stays on the calling thread and keeps a fixed order: images,
 * note folder, note path, note, then the packet's companion files unless the folder is a user's
 * own. The note's front matter is rebuilt from the payload, with chosen old values carried over.
 */
#include "desktop_shell/note_export/markdown.hpp"

#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/export_names.hpp"
#include "desktop_shell/note_export/images.hpp"
#include "desktop_shell/note_export/library_writer.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace store = viewpoint_store;
namespace text = core::text;

namespace {
// Only a missing value becomes a dash; a present but empty one goes through markdown_inline like
// any other.
std::string or_dash(const std::optional<std::string>& value) { return value ? markdown_inline(*value) : "-"; }
std::string md(std::string_view value) { return markdown_inline(value); }

}  // namespace

// Values in the heading and list go through markdown_inline, while the content is put in
// unchanged, so its own Markdown keeps working. The other builders treat their long texts the same
// way.
std::string viewpoint_page(const store::DesktopViewpointRecord& r) {
  std::string out = "# 观点 " + md(r.id) + "\n\n";
  append_export_source_details(out, "来源类型", r.source_type, r.source_id, "MANUAL");
  out += "- 状态：" + md(r.sync_status) + "\n";
  out += "- 创建时间：" + md(r.created_at) + "\n\n";
  out += "## 正文\n" + r.content;
  append_export_citations(out, r.citations);
  return out;
}

// The selected text sits in a list item and so goes through markdown_inline; the note has a
// section of its own and is copied unchanged.
std::string annotation_page(const store::DesktopLocalAnnotationRecord& r) {
  std::string out = "# 批注 " + md(r.id) + "\n\n";
  out += "- 目标：" + md(r.target_type) + " " + md(r.target_id) + "\n";
  out += "- Block：" + md(r.block_id) + "\n";
  append_export_source_details(out, "来源", r.source_type, r.source_id, "MANUAL");
  out += "- 选区：" + md(r.selected_text) + "\n\n";
  out += "## 注记\n" + r.note;
  append_export_citations(out, r.citations);
  return out;
}

std::string flashcard_page(const store::DesktopLocalFlashcardRecord& r) {
  std::string out = "# 闪卡 " + md(r.id) + "\n\n";
  out += "- 来源：" + md(r.source) + "\n";
  append_export_source_details(out, "来源类型", r.source_type, r.source_id, "-");
  out += "- 复习次数：" + std::to_string(r.review_count) + "\n";
  out += "- 下次复习：" + std::to_string(r.days_until_review) + " 天后\n\n";
  out += "## 正面\n" + r.front + "\n\n## 背面\n" + r.back + "\n";
  return out;
}

// The set of lines is fixed: a missing arXiv id, DOI or PDF shows as a dash. Authors are joined
// first, so the whole list passes through markdown_inline as one value.
std::string paper_page(const store::DesktopLocalPaperRecord& r) {
  std::string out = "# " + md(r.title) + "\n\n";
  out += "- ID：" + md(r.id) + "\n";
  out += "- 作者：" + md(join(r.authors, ", ")) + "\n";
  out += "- 年份：" + std::to_string(r.year) + "\n";
  out += "- arXiv：" + or_dash(r.arxiv_id) + "\n";
  out += "- DOI：" + or_dash(r.doi) + "\n";
  out += "- 来源：" + md(r.source_url) + "\n";
  out += "- PDF：" + or_dash(r.pdf_url) + "\n\n";
  out += r.abstract_text;
  return out;
}

std::string book_page(const store::DesktopLocalBookRecord& r) {
  std::string out = "# " + md(r.title) + "\n\n";
  out += "- ID：" + md(r.id) + "\n";
  out += "- 作者：" + or_dash(r.author_string) + "\n";
  out += "- ISBN：" + or_dash(r.isbn) + "\n";
  out += "- 来源：" + md(r.source_url) + "\n";
  out += "- 封面：" + or_dash(r.cover_image_url) + "\n";
  return out;
}

// Unlike on the paper and book pages, a missing optional value drops its line. An article with
// just a title, id and source link gives a heading and two list lines.
std::string article_page(const store::DesktopLocalArticleRecord& r) {
  std::string out = "# " + md(r.title) + "\n\n";
  out += "- ID：" + md(r.id) + "\n";
  if (r.author_string) out += "- 作者：" + md(*r.author_string) + "\n";
  if (r.site_name) out += "- 来源站点：" + md(*r.site_name) + "\n";
  if (r.published_at) out += "- 发布时间：" + md(*r.published_at) + "\n";
  out += "- 原文链接：" + md(r.source_url) + "\n";
  if (r.canonical_url) out += "- 规范链接：" + md(*r.canonical_url) + "\n";
  if (!r.summary.empty()) out += "\n## 摘要\n" + r.summary + "\n";
  if (r.markdown_key) out += "\n- Markdown 内容：" + md(*r.markdown_key) + "\n";
  return out;
}

namespace {
// One page per record, named by its id; names unique per kind folder as macOS and Windows see them.
class MarkdownDirectoryWriter final : public LibraryWriter {
 public:
  MarkdownDirectoryWriter(fs::path folder, ExportFiles files) : folder_(std::move(folder)), files_(files) {}
  // Makes the folders for kinds without records too, so the counts aren't needed. It has to run
  // before the first add, because a plain write doesn't create its folder.
  core::Status begin(const LibraryCounts&) override {
    for (const char* kind : kKinds)
      if (auto made = make_folder(folder_ / kind); !made) return made;
    return {};
  }
  core::Status add(const store::DesktopViewpointRecord& r) override { return page(0, r, viewpoint_page); }
  core::Status add(const store::DesktopLocalAnnotationRecord& r) override { return page(1, r, annotation_page); }
  core::Status add(const store::DesktopLocalFlashcardRecord& r) override { return page(2, r, flashcard_page); }
  core::Status add(const store::DesktopLocalPaperRecord& r) override { return page(3, r, paper_page); }
  core::Status add(const store::DesktopLocalBookRecord& r) override { return page(4, r, book_page); }
  core::Status add(const store::DesktopLocalArticleRecord& r) override { return page(5, r, article_page); }
  // Doesn't wait for the disk: with a ParallelFileWriter pages may still be queued here, and its
  // owner has to call that writer's own finish.
  core::Status finish() override { return {}; }

 private:
  // Indexed by the numbers passed to page above, as is names_. Changing the order here without
  // changing those numbers would send pages to the wrong folder.
  static constexpr const char* kKinds[] = {"viewpoints", "annotations", "flashcards", "papers", "books", "articles"};
  template <class R>
  core::Status page(int kind, const R& record, std::string (*build)(const R&)) {
    // Claimed on the calling thread and not inside the lambda, so names_ needs no lock and names
    // are given out in record order.
    const std::string name = names_[kind].claim(safe_name_part(record.id), ".md", record.id);
    // The record is captured by copy, since the text may be made after add has returned. For the
    // same reason a builder should use nothing but its record.
    return files_.write_made(folder_ / kKinds[kind] / name, [record, build] { return build(record); });
  }
  fs::path folder_;
  // A copy, but the writer in it is a bare pointer that must stay alive while records are added.
  ExportFiles files_;
  FolderNames names_[6];
};
}  // namespace

std::unique_ptr<LibraryWriter> markdown_directory_writer(fs::path folder, ExportFiles files) {
  return std::make_unique<MarkdownDirectoryWriter>(std::move(folder), files);
}

core::Status write_markdown_directory_export(const fs::path& folder, const DesktopExportSnapshot& s) {
  // The defaults mean atomic files and no writer threads, so each page is built and written before
  // its add returns.
  auto writer = markdown_directory_writer(folder, ExportFiles{});
  return write_snapshot(*writer, s);
}

// The body comes from `processed`, the old front matter from p.markdown. Old fields are carried
// over only if their key is read below; others are dropped.
std::string packet_note_text(const DesktopNotePacketExportPayload& p, const std::string& processed, const std::string& now) {
  const std::string body = parse_frontmatter(processed).second;
  const auto old = parse_frontmatter_fields(parse_frontmatter(p.markdown).first);
  // A missing key and an empty value look the same to the code below, which leaves out the line
  // for both.
  auto old_value = [&](const char* key) -> std::string {
    auto it = old.find(key);
    return it == old.end() ? std::string() : it->second;
  };
  const std::string source = p.source_url.value_or("");
  std::vector<std::string> lines;
  // Without an id a new one is made on each call, so exporting the same packet twice gives two
  // different ids.
  lines.push_back(format_frontmatter_line("vessa_id", p.vessa_id ? *p.vessa_id : "packet_" + core::new_ulid()));
  if (p.workspace_id) lines.push_back(format_frontmatter_line("workspace_id", *p.workspace_id));
  if (p.source_url) lines.push_back(format_frontmatter_line("source_url", *p.source_url));
  lines.push_back(format_frontmatter_line("created", p.created_at.value_or(now)));
  lines.push_back(format_frontmatter_line("updated", p.updated_at.value_or(now)));
  for (const char* key : {"title", "author", "origin", "cover"})
    if (auto v = old_value(key); !v.empty()) lines.push_back(format_frontmatter_line(key, v));
  // Written only when it adds something to source_url: if both are A the line is left out, if url
  // is B it becomes cover_url. Without a source_url, `source` is empty and any non-empty url is
  // written.
  if (auto url = old_value("url"); !url.empty() && url != source) lines.push_back(format_frontmatter_line("cover_url", url));
  if (auto v = old_value("description"); !v.empty()) lines.push_back(format_frontmatter_line("description", v));
  if (auto tags = old_value("tags"); !tags.empty() && tags != "[]") {
    // Written as given (an inline list stays a list) when YAML reads it as meant.
    lines.push_back("tags: " + yaml_flow_list_or_text(tags));
  }
  if (!p.packet_kind.empty()) lines.push_back(format_frontmatter_line("packet_kind", p.packet_kind));
  if (p.canonical_url && !p.canonical_url->empty() && *p.canonical_url != source)
    lines.push_back(format_frontmatter_line("canonical_url", *p.canonical_url));
  return "---\n" + join(lines, "\n") + "\n---\n\n" + body;
}

// A blank filename template or source link is left out, while the front matter format and image
// handling are shown whenever they are set.
std::string packet_readme(const DesktopNotePacketExportPayload& p, const std::string& file_name) {
  std::string out = "# vessamark Extension Export\n\n";
  out += "- 标题：" + md(p.title) + "\n";
  out += "- 类型：" + md(p.packet_kind) + "\n";
  out += "- Markdown 文件：" + md(file_name) + "\n";
  if (p.filename_template && !text::is_blank(*p.filename_template)) out += "- 文件名模板：" + md(*p.filename_template) + "\n";
  if (p.frontmatter_format) out += "- Front Matter：" + md(*p.frontmatter_format) + "\n";
  if (p.image_handling) out += "- 图片处理：" + md(*p.image_handling) + "\n";
  if (p.source_url && !text::is_blank(*p.source_url)) out += "- 来源：" + md(*p.source_url) + "\n";
  out += "\n当前目录是由扩展触发的单条导出包，保留 Markdown 文件与 `packet.json` 供后续继续分发。\n";
  return out;
}

namespace {
// Without segments the result is root itself, which note_path then recognises as the packet's top
// folder.
fs::path subfolder(const fs::path& root, const std::optional<std::string>& segments) {
  fs::path out = root;
  if (!segments) return out;
  for (const auto& part : folder_segments(*segments)) out /= part;
  return out;
}

// The note's path in its folder: never a name that another file of the packet (or, in a user's folder,
// any file already there) has as macOS and Windows compare names.
fs::path note_path(const fs::path& folder, const fs::path& note_folder, const std::string& file_name, bool user_folder) {
  // For "Note.md" the size 7 gives 4, so the stem is "Note" and the extension ".md". The ending is
  // a precondition: a name under three characters would wrap this unsigned subtraction.
  const std::size_t dot = file_name.size() - 3;  // the name always ends in ".md" in some letter case
  const std::string stem = file_name.substr(0, dot), extension = file_name.substr(dot);
  if (user_folder) return note_folder / FolderNames::of_existing(note_folder).claim_numbered(stem, extension);
  FolderNames names;
  // These names lie in the packet's top folder, so they are reserved only when the note goes there
  // too. Otherwise a note called "readme.md" would land on README.md where letter case is ignored.
  if (note_folder == folder)
    for (const char* packet_file : {"README.md", "packet.json", "assets"}) names.reserve(packet_file);
  return note_folder / names.claim(stem, extension, file_name);
}
}  // namespace

core::Result<fs::path> write_note_packet_markdown_export(const fs::path& folder, const DesktopNotePacketExportPayload& packet,
                                                         MarkdownPacketOptions options) {
  // The helpers work on this copy, and packet.json and the README are made from it too, so the
  // caller's packet stays as given.
  DesktopNotePacketExportPayload copy = packet;
  const std::string file_name = note_packet_file_name(copy);
  const fs::path note_folder = subfolder(folder, copy.target_subdir);
  const std::string processed = process_note_packet_images(folder, copy, note_folder);
  // Has to come before note_path, which reads the names already in this folder when it is a user's
  // own.
  if (auto made = make_folder(note_folder); !made) return core::fail(made.error());
  const fs::path note = note_path(folder, note_folder, file_name, options.inside_user_folder);
  // Taken once, so a note with neither date set gets the same created and updated time.
  const std::string now = core::current_timestamp();
  if (auto w = write_markdown(note, packet_note_text(copy, processed, now)); !w) return core::fail(w.error());
  // A user's folder gets neither packet.json nor README.md.
  if (options.inside_user_folder) return note;
  if (auto w = write_json_pretty(folder / "packet.json", to_json(copy)); !w) return core::fail(w.error());
  // Passes the name the note really got, which can differ from file_name once note_path has
  // avoided a clash.
  if (auto w = write_markdown(folder / "README.md", packet_readme(copy, note.filename().string())); !w)
    return core::fail(w.error());
  return note;
}

}  // namespace vessa::desktop_shell::note_export
