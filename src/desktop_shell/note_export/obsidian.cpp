#include "desktop_shell/note_export/obsidian.hpp"

#include <functional>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/images.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace store = viewpoint_store;
namespace text = core::text;

namespace {
struct Note {
  std::string heading;
  std::string front;  // front-matter lines
  std::string body;
};

Note viewpoint_note(const store::DesktopViewpointRecord& r) {
  Note n{note_heading(r.content, "观点 " + r.id), {}, {}};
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
  n.body += "- 同步状态：" + r.sync_status + "\n";
  n.body += "- 创建时间：" + r.created_at + "\n";
  append_export_citations(n.body, r.citations);
  return n;
}

Note annotation_note(const store::DesktopLocalAnnotationRecord& r) {
  Note n{note_heading(r.note, "批注 " + r.id), {}, {}};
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
  if (!text::is_blank(r.selected_text)) n.body += "## 选区\n> " + std::string(text::trim(r.selected_text)) + "\n\n";
  n.body += "## 注记\n" + r.note + "\n\n## 元数据\n";
  n.body += "- 目标：" + r.target_type + " " + r.target_id + "\n";
  n.body += "- Block：" + r.block_id + "\n";
  append_export_source_details(n.body, "来源", r.source_type, r.source_id, "MANUAL");
  append_export_citations(n.body, r.citations);
  return n;
}

Note flashcard_note(const store::DesktopLocalFlashcardRecord& r) {
  Note n{note_heading(r.front, "闪卡 " + r.id), {}, {}};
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
           "\n- 下次复习：" + std::to_string(r.days_until_review) + " 天后\n\n## 元数据\n- 来源：" + r.source + "\n";
  append_export_source_details(n.body, "来源类型", r.source_type, r.source_id, "-");
  n.body += "- 创建时间：" + r.created_at + "\n";
  return n;
}

Note paper_note(const store::DesktopLocalPaperRecord& r) {
  Note n{note_heading(r.title, r.id), {}, {}};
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
  n.body = "- 作者：" + join(r.authors, ", ") + "\n- 年份：" + std::to_string(r.year) + "\n- 来源：" + r.source_url + "\n";
  if (r.doi) n.body += "- DOI：" + *r.doi + "\n";
  if (r.arxiv_id) n.body += "- arXiv：" + *r.arxiv_id + "\n";
  n.body += "\n## 摘要\n" + r.abstract_text;
  return n;
}

Note book_note(const store::DesktopLocalBookRecord& r) {
  Note n{note_heading(r.title, r.id), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("book"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
  append_yaml_line(n.front, "authorString", r.author_string);
  append_yaml_line(n.front, "isbn", r.isbn);
  append_yaml_line(n.front, "sourceUrl", std::string_view(r.source_url));
  append_yaml_line(n.front, "coverImageUrl", r.cover_image_url);
  append_yaml_line(n.front, "syncStatus", std::string_view(r.sync_status));
  append_yaml_line(n.front, "createdAt", std::string_view(r.created_at));
  append_yaml_line(n.front, "updatedAt", std::string_view(r.updated_at));
  n.body = "- 作者：" + r.author_string.value_or("-") + "\n- ISBN：" + r.isbn.value_or("-") + "\n- 来源：" + r.source_url + "\n";
  return n;
}

Note article_note(const store::DesktopLocalArticleRecord& r) {
  Note n{note_heading(r.title, r.id), {}, {}};
  append_yaml_line(n.front, "vessaType", std::string_view("article"));
  append_yaml_line(n.front, "vessaId", std::string_view(r.id));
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
  if (r.author_string) n.body += "- 作者：" + *r.author_string + "\n";
  if (r.published_at) n.body += "- 发布：" + *r.published_at + "\n";
  n.body += "- 来源：" + r.source_url + "\n";
  if (!r.summary.empty()) n.body += "\n## 摘要\n" + r.summary + "\n";
  if (r.markdown_key) n.body += "\n> 📄 Markdown 内容存储于：" + *r.markdown_key + "\n";
  return n;
}

struct Kind {
  const char* folder;
  const char* name;
  const char* index_title;
  const char* count_before;
  const char* count_after;
};

template <class R>
core::Status write_kind(const fs::path& vault, const Kind& kind, const std::vector<R>& records,
                        Note (*build)(const R&)) {
  std::string index = std::string("# ") + kind.index_title + "\n\n" + kind.count_before + std::to_string(records.size()) +
                      kind.count_after + "\n\n";
  for (const auto& record : records) {
    Note note = build(record);
    const std::string stem = build_obsidian_note_stem(kind.name, note.heading, record.id);
    std::string content = "---\n" + note.front + "---\n\n# " + note.heading + "\n\n" + note.body;
    if (auto w = write_markdown(vault / kind.folder / (stem + ".md"), content); !w) return w;
    index += "- [[" + std::string(kind.folder) + "/" + stem + "|" + note.heading + "]]\n";
  }
  return write_markdown(vault / kind.folder / "_index.md", index);
}

const Kind kKinds[] = {
    {"01 Viewpoints", "viewpoint", "观点索引", "共 ", " 条观点。"},
    {"02 Annotations", "annotation", "批注索引", "共 ", " 条批注。"},
    {"03 Flashcards", "flashcard", "闪卡索引", "共 ", " 张闪卡。"},
    {"04 Papers", "paper", "论文索引", "共 ", " 篇论文。"},
    {"05 Books", "book", "图书索引", "共 ", " 本图书。"},
    {"06 Articles", "article", "文章索引", "共 ", " 篇文章。"},
};
}  // namespace

core::Status write_obsidian_settings_files(const fs::path& obsidian) {
  if (auto made = make_folder(obsidian); !made) return made;
  core::Json app = core::Json::object();
  app["newLinkFormat"] = "shortest";
  app["showInlineTitle"] = true;
  app["strictLineBreaks"] = false;
  app["useMarkdownLinks"] = false;
  if (auto w = write_json_pretty(obsidian / "app.json", app); !w) return w;
  return write_markdown(obsidian / "core-plugins.json",
                        "[\n  \"file-explorer\",\n  \"search\",\n  \"outline\",\n  \"backlink\"\n]");
}

core::Status write_obsidian_vault_export(const fs::path& vault, const std::string& exported_at,
                                         const DesktopExportSnapshot& s) {
  for (const auto& kind : kKinds)
    if (auto made = make_folder(vault / kind.folder); !made) return made;
  if (auto made = make_folder(vault / "90 Meta"); !made) return made;
  if (auto made = make_folder(vault / ".obsidian"); !made) return made;
  if (auto w = write_obsidian_settings_files(vault / ".obsidian"); !w) return w;
  // The notes of each kind and its index are written together; a failure stops at once either way.
  if (auto w = write_kind(vault, kKinds[0], s.viewpoints, viewpoint_note); !w) return w;
  if (auto w = write_kind(vault, kKinds[1], s.annotations, annotation_note); !w) return w;
  if (auto w = write_kind(vault, kKinds[2], s.flashcards, flashcard_note); !w) return w;
  if (auto w = write_kind(vault, kKinds[3], s.papers, paper_note); !w) return w;
  if (auto w = write_kind(vault, kKinds[4], s.books, book_note); !w) return w;
  if (auto w = write_kind(vault, kKinds[5], s.articles, article_note); !w) return w;

  std::string home = "# vessamark Obsidian Vault\n\n- 导出时间：" + exported_at + "\n";
  const std::pair<const char*, std::size_t> counts[] = {
      {"观点", s.viewpoints.size()}, {"批注", s.annotations.size()}, {"闪卡", s.flashcards.size()},
      {"论文", s.papers.size()},     {"图书", s.books.size()},       {"文章", s.articles.size()}};
  for (const auto& [label, count] : counts) home += std::string("- ") + label + "：" + std::to_string(count) + "\n";
  home += "\n## 导航\n";
  for (const char* link : {"01 Viewpoints/_index|观点", "02 Annotations/_index|批注", "03 Flashcards/_index|闪卡",
                           "04 Papers/_index|论文", "05 Books/_index|图书", "06 Articles/_index|文章",
                           "90 Meta/Restore Guide|恢复说明"})
    home += std::string("- [[") + link + "]]\n";
  home += "\n## 说明\n这份 vault 会保留 `manifest.json` 与 `snapshots/*.json`，既可直接在 Obsidian 中浏览，也可继续用于 "
          "vessamark 的恢复链。\n";
  if (auto w = write_markdown(vault / "00 Home.md", home); !w) return w;
  return write_markdown(vault / "90 Meta" / "Restore Guide.md",
                        "# 恢复说明\n\n将当前目录作为恢复路径输入到 `Settings -> Storage & Sync -> "
                        "恢复导出目录`，即可恢复本地观点、批注、闪卡、论文、图书、文章与偏好设置。\n\n恢复依赖根目录下的 "
                        "`manifest.json` 与 `snapshots/*.json`，请不要手动删除。\n");
}

core::Status write_note_packet_obsidian_export(const fs::path& vault, const DesktopNotePacketExportPayload& packet,
                                               const DesktopNoteExportSettings& settings) {
  DesktopNotePacketExportPayload copy = packet;

  std::vector<std::string> kept = folder_segments(settings.obsidian_inbox_folder);
  if (kept.empty()) kept.push_back("01 Inbox");
  fs::path inbox = vault;
  for (const auto& part : kept) inbox /= part;
  const std::string inbox_text = join(kept, "/");
  const std::string markdown = process_note_packet_images(vault, copy, inbox);

  std::string file_name = note_packet_file_name(copy);
  std::string stem = file_name.ends_with(".md") ? file_name.substr(0, file_name.size() - 3) : "note";
  if (stem == "note") stem = build_obsidian_note_stem("extension-note", copy.title, copy.packet_kind);

  if (auto made = make_folder(inbox); !made) return made;
  if (auto made = make_folder(vault / "90 Meta"); !made) return made;
  if (auto w = write_obsidian_settings_files(vault / ".obsidian"); !w) return w;

  std::string note;
  const std::string& mode = settings.frontmatter_mode;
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
  std::string home = "# vessamark Extension Vault Export\n\n- 标题：" + copy.title + "\n- 类型：" + copy.packet_kind +
                     "\n\n## 导航\n- [[" + inbox_text + "/" + stem + "|最新导出]]\n- [[90 Meta/packet|导出元数据]]\n";
  if (auto w = write_markdown(vault / "00 Home.md", home); !w) return w;
  return write_json_pretty(vault / "90 Meta" / "packet.json", to_json(copy));
}

}  // namespace vessa::desktop_shell::note_export
