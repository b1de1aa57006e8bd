/*
 * Counts the stored articles, papers and clips whose address has the same normalized form as a
 * given one, and the annotations on the matching articles and papers. The given address is
 * normalized once, then each table's rows are loaded and their addresses go through the same
 * function before comparison. This happens in C++ because the tables hold addresses as they were
 * saved, so SQL equality would miss variants. One result object collects the counts across the
 * three passes.
 */
#include "viewpoint_store/memory_radar.hpp"

#include "core/text.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::viewpoint_store {
namespace sql = core::sqlite;

namespace {
constexpr std::string_view kArxivHost = "arxiv.org";

// The mark itself is dropped too. The returned view points into the caller's text and must not
// outlive it.
std::string_view cut_at(std::string_view text, char mark) {
  const auto at = text.find(mark);
  return at == std::string_view::npos ? text : text.substr(0, at);
}
}  // namespace

core::OrderedJson to_json(const DesktopMemoryRadarResult& r) {
  core::OrderedJson out = core::OrderedJson::object();
  out["url"] = r.url;
  out["normalizedUrl"] = r.normalized_url;
  out["archived"] = r.archived;
  out["articleCount"] = r.article_count;
  out["paperCount"] = r.paper_count;
  out["clipCount"] = r.clip_count;
  out["annotationCount"] = r.annotation_count;
  out["latestTitle"] = core::json::or_null(r.latest_title);
  return out;
}

std::string normalize_memory_radar_url(std::string_view url) {
  std::string_view view = cut_at(url, '#');
  view = core::text::trim(view);
  view = cut_at(view, '?');
  view = core::text::trim(view);
  if (view.empty()) return {};
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  std::string text(view);
  const auto scheme_end = text.find("://");
  // Without "://" there is no telling where a host begins, so such text keeps its case.
  if (scheme_end != std::string::npos) {
    const std::string before = text.substr(0, scheme_end);
    const std::string rest = text.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
      text = before + "://" + core::text::ascii_lower(rest.substr(0, slash)) + "/" + rest.substr(slash + 1);
    } else {
      text = before + "://" + core::text::ascii_lower(rest);
    }
  }
  // This has to follow the lower-casing and the query cut: the host is matched in lower case and
  // ".pdf" must be the very end of the text.
  const std::string pdf_form = "://" + std::string(kArxivHost) + "/pdf/";
  if (text.find(pdf_form) != std::string::npos && text.ends_with(".pdf")) {
    text = core::text::replace_all(std::move(text), pdf_form, "://" + std::string(kArxivHost) + "/abs/");
    while (text.ends_with(".pdf")) text.resize(text.size() - 4);
  }
  return text;
}

core::Result<std::int64_t> count_annotations_for_target(const sql::Connection& connection, const std::string& target_type,
                                                        const std::string& target_id) {
  // COUNT(*) yields a row even when nothing matches, so a target without annotations gives 0
  // rather than a missing row.
  return connection.query_row("SELECT COUNT(*) FROM annotations WHERE target_type = ?1 AND target_id = ?2",
                              {target_type, target_id}, [](const sql::Statement& row) { return row.get_i64(0); });
}

core::Result<DesktopMemoryRadarResult> memory_radar_at(const std::filesystem::path& db_path, const std::string& url) {
  auto connection = local_connection(core::text::path_text(db_path));
  if (!connection) return core::fail(connection.error());
  DesktopMemoryRadarResult result;
  result.url = url;
  result.normalized_url = normalize_memory_radar_url(url);
  // An empty key would match any stored address that also normalizes to nothing, such as "///", so
  // all counts stay 0 and no table is read.
  if (result.normalized_url.empty()) return result;

  struct Row {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::string address;
  };
  // Articles and papers: (id, title, address); clips: (title, address) with no annotations.
  auto scan = [&](std::string_view query, bool has_id) -> core::Result<std::vector<Row>> {
    return connection->query_all(query, {}, [&](const sql::Statement& row) -> core::Result<Row> {
      Row out;
      // With an id the title is column 1 and the address column 2; without one they are columns 0
      // and 1. A query passed in must select in that order.
      int column = 0;
      if (has_id) {
        auto id = row.get_text(column++);
        if (!id) return core::fail(id.error());
        out.id = std::move(*id);
      }
      auto title = row.get_opt_text(column++);
      if (!title) return core::fail(title.error());
      out.title = std::move(*title);
      auto address = row.get_text(column);
      if (!address) return core::fail(address.error());
      out.address = std::move(*address);
      return out;
    });
  };
  auto count_matches = [&](std::string_view query, const char* target_type,
                           std::uint64_t& count) -> core::Status {
    auto rows = scan(query, true);
    if (!rows) return core::fail(rows.error());
    for (const auto& row : *rows) {
      if (normalize_memory_radar_url(row.address) != result.normalized_url) continue;
      // Dereferencing the id is valid because scan was called with has_id true, which fills it or
      // fails.
      auto annotations = count_annotations_for_target(*connection, target_type, *row.id);
      if (!annotations) return core::fail(annotations.error());
      ++count;
      // The total runs over both tables: an article with 3 annotations and a paper with 1 give 4.
      result.annotation_count += static_cast<std::uint64_t>(*annotations);
      // The first match that has a title wins, so articles take precedence over papers and papers
      // over clips; a null title leaves the place open for a later row.
      if (!result.latest_title) result.latest_title = row.title;
    }
    return {};
  };
  auto articles = count_matches("SELECT id, title, source_url FROM articles WHERE source_url IS NOT NULL AND source_url != ''",
                                "ARTICLE", result.article_count);
  if (!articles) return core::fail(articles.error());
  auto papers = count_matches("SELECT id, title, source_url FROM papers WHERE source_url IS NOT NULL AND source_url != ''",
                              "PAPER", result.paper_count);
  if (!papers) return core::fail(papers.error());
  auto clips = scan("SELECT page_title, url FROM extension_clips WHERE url IS NOT NULL AND url != ''", false);
  if (!clips) return core::fail(clips.error());
  for (const auto& row : *clips) {
    if (normalize_memory_radar_url(row.address) != result.normalized_url) continue;
    ++result.clip_count;
    if (!result.latest_title) result.latest_title = row.title;
  }
  result.archived = result.article_count > 0 || result.paper_count > 0 || result.clip_count > 0;
  return result;
}

}  // namespace vessa::viewpoint_store
