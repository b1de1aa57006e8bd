// Article, paper and book captures.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/html_markdown.hpp"
#include "extension_bridge/images.hpp"
#include "extension_bridge/routes.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library/publications.hpp"

namespace vessa::extension_bridge {
namespace {
namespace json = core::json;
namespace domain = viewpoint_store::domain;
using Text = std::optional<std::string>;

// Each field is optional, so the handler decides what an article needs and can answer with its own
// message.
struct ArticleCapturePayload {
  Text url, page_title, selected_text, note, source, html_base64, article_title, author_string, site_name,
      published_at, main_content_html_base64, canonical_url, cover_image_url;
};

const json::Shape<ArticleCapturePayload>& article_shape() {
  using P = ArticleCapturePayload;
  // Built on the first call and reused afterwards; C++ makes this initialization safe when several
  // threads arrive at once.
  static const json::Shape<P> shape{
      "ArticleCapturePayload",
      {json::opt_text_field("url", &P::url), json::opt_text_field("pageTitle", &P::page_title),
       json::opt_text_field("selectedText", &P::selected_text), json::opt_text_field("note", &P::note),
       json::opt_text_field("source", &P::source), json::opt_text_field("htmlBase64", &P::html_base64),
       json::opt_text_field("articleTitle", &P::article_title),
       json::opt_text_field("authorString", &P::author_string), json::opt_text_field("siteName", &P::site_name),
       json::opt_text_field("publishedAt", &P::published_at),
       json::opt_text_field("mainContentHtmlBase64", &P::main_content_html_base64),
       json::opt_text_field("canonicalUrl", &P::canonical_url),
       json::opt_text_field("coverImageUrl", &P::cover_image_url)}};
  return shape;
}

// The authors are a plain list, so a payload that names none simply leaves it empty.
struct PaperCapturePayload {
  Text url, page_title, selected_text, note, html_base64, source;
  std::vector<std::string> authors;
  Text arxiv_id, doi, pdf_url;
};

const json::Shape<PaperCapturePayload>& paper_shape() {
  using P = PaperCapturePayload;
  // Written by hand because this field is a list that may also be null. Null leaves the list
  // empty, as if no authors were given; any other value must convert to a list of texts, or its
  // error is passed on.
  json::Field<P> authors{"authors",
                         [](P& p, const json::Node& node) -> core::Status {
                           if (node.kind == json::Node::Kind::Null) return {};
                           auto list = json::as_text_list(node);
                           if (!list) return core::fail(list.error());
                           p.authors = std::move(*list);
                           return {};
                         },
                         [](P&) {}};
  static const json::Shape<P> shape{
      "PaperCapturePayload",
      {json::opt_text_field("url", &P::url), json::opt_text_field("pageTitle", &P::page_title),
       json::opt_text_field("selectedText", &P::selected_text), json::opt_text_field("note", &P::note),
       json::opt_text_field("htmlBase64", &P::html_base64), json::opt_text_field("source", &P::source),
       authors, json::opt_text_field("arxivId", &P::arxiv_id), json::opt_text_field("doi", &P::doi),
       json::opt_text_field("pdfUrl", &P::pdf_url)}};
  return shape;
}

// Follows the same pattern as the other captures: the handler insists on url and pageTitle and
// passes the rest on as received.
struct BookCapturePayload {
  Text url, page_title, note, source, author_string, isbn, cover_image_url;
};

const json::Shape<BookCapturePayload>& book_shape() {
  using P = BookCapturePayload;
  static const json::Shape<P> shape{
      "BookCapturePayload",
      {json::opt_text_field("url", &P::url), json::opt_text_field("pageTitle", &P::page_title),
       json::opt_text_field("note", &P::note), json::opt_text_field("source", &P::source),
       json::opt_text_field("authorString", &P::author_string), json::opt_text_field("isbn", &P::isbn),
       json::opt_text_field("coverImageUrl", &P::cover_image_url)}};
  return shape;
}

// Treats an absent value and one of only white space alike, so handlers need a single test for
// "nothing given".
bool blank(const Text& value) { return !value || core::text::is_blank(*value); }

// The first non-blank line, trimmed, at most 200 bytes (whole characters) and "..." when cut.
std::string summary_of(const std::string& markdown) {
  std::size_t start = 0;
  // The bound includes the end of the text, so empty input still makes one pass and then leaves by
  // the break. For "\n\n Title \nBody" the first two passes see empty lines and the third returns
  // "Title".
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    std::string_view line = core::text::trim(
        std::string_view(markdown).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!line.empty()) {
      if (line.size() <= 200) return std::string(line);
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it
      // stands before a first byte. If a three-byte character fills bytes 199 to 201, the cut goes
      // from 200 to 199. The dots come on top, so the result has at most 203 bytes.
      std::size_t cut = 200;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      return std::string(line.substr(0, cut)) + "...";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

// Works from the request to the disk and then to the database: check the caller, convert the body,
// fetch the images, write the Markdown, and create the record last. A record therefore never names
// a Markdown file whose write failed.
HttpReply handle_article_capture(const HttpRequest& request, const Origin& origin) {
  // On failure the error is already a finished reply and is returned unchanged. On success
  // last-seen is stamped before the body is read, so a capture refused for its content still
  // counts as contact.
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  (void)update_last_seen(*extension_id);
  auto payload = read_payload(request, origin, article_shape());
  if (!payload) return std::move(payload.error());
  const ArticleCapturePayload& p = *payload;

  // Presence decides here, not content: an articleTitle of "" is kept and leads to the 400 below,
  // even when pageTitle has text.
  std::string title = p.article_title ? *p.article_title : p.page_title.value_or("");
  std::string url = p.url.value_or("");
  if (core::text::is_blank(title) || core::text::is_blank(url)) {
    return write_error_response(400, origin, "article capture requires url and articleTitle");
  }
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return write_error_response(500, origin, db_path.error());
  const std::filesystem::path database(*db_path);
  // The articles folder is placed beside the database file: "/data/app.db" gives "/data/articles".
  // An empty path, or one that ends in a slash, names no file to stand beside.
  if (database.empty() || !database.has_filename()) {
    return write_error_response(500, origin, "failed to create articles directory: database path has no folder");
  }
  // Names the Markdown file only. The id sent in the reply is the one create_local_article_capture
  // returns.
  const std::string file_id = core::new_ulid();
  const std::filesystem::path articles = database.parent_path() / "articles";
  const std::filesystem::path images = articles / "images";
  std::error_code ec;
  std::filesystem::create_directories(articles.empty() ? "articles" : articles, ec);
  if (ec) {
    return write_error_response(500, origin, "failed to create articles directory: " + core::files::os_error_text(ec.value()));
  }

  std::string markdown;
  std::optional<std::string> markdown_key;
  std::optional<std::string> html;
  // The extracted main content wins over the whole page. Again presence decides: htmlBase64 is
  // used only when mainContentHtmlBase64 is absent.
  const Text& html_source = p.main_content_html_base64 ? p.main_content_html_base64 : p.html_base64;
  if (html_source) {
    auto bytes = core::base64_decode_strict(*html_source);
    if (!bytes) return write_error_response(400, origin, "html_base64 decode failed: " + bytes.error());
    // Base64 can carry any bytes, so the decoded text is checked before the converter gets it. A
    // faulty body is answered with 400 before any image is fetched.
    if (std::string error = utf8_error_text(*bytes); !error.empty()) {
      return write_error_response(400, origin, "html_base64 is not valid utf-8: " + error);
    }
    markdown = html_to_markdown(*bytes);
    // HTML that converts to nothing is refused even if selectedText was sent; the selection stands
    // in only when no HTML was given at all.
    if (core::text::is_blank(markdown)) {
      return write_error_response(400, origin, "article body is empty after html-to-markdown conversion");
    }
    // The key is relative to the folder that holds the database and names the same file that is
    // written further down. It stays unset for a capture without HTML.
    markdown_key = "articles/" + file_id + ".md";
    // The decoded bytes are moved, not copied, so bytes must not be read after this line. The HTML
    // is still needed to find its images.
    html = std::move(*bytes);
  } else if (blank(p.selected_text)) {
    return write_error_response(400, origin,
                                "article capture requires mainContentHtmlBase64, htmlBase64, or selectedText");
  }

  // Addresses come from the HTML, then from the Markdown, and last from the cover. The cover is
  // added separately because the page body need not mention it.
  std::vector<std::string> urls;
  if (html) urls = extract_image_urls_from_html(*html);
  for (auto& found : extract_image_urls_from_markdown(markdown)) urls.push_back(std::move(found));
  if (!blank(p.cover_image_url)) urls.push_back(*p.cover_image_url);
  // The HTML and the Markdown made from it name the same images: each address is fetched once, and
  // the rewrite points every mention of it at the one copy.
  drop_repeats(urls);

  // A failed download does not end the capture. The article is kept with the images that did
  // arrive, and the failures are reported in the reply.
  ImageDownloads downloads = download_images_to_local(urls, images);
  std::vector<std::string> image_keys;
  for (const auto& image : downloads.stored) image_keys.push_back(image.key);
  // This has to happen before the file is written, or the saved Markdown would still point to the
  // remote addresses. The summary is taken from the rewritten text too.
  if (!markdown.empty() && !downloads.stored.empty()) {
    markdown = rewrite_markdown_image_refs(std::move(markdown), downloads.stored);
  }
  if (markdown_key && !markdown.empty()) {
    if (auto written = core::files::write_file_atomic(articles / (file_id + ".md"), markdown); !written) {
      return write_error_response(500, origin, "failed to write markdown file: " + written.error());
    }
  }
  std::optional<std::string> diagnostics;
  if (!downloads.failures.empty()) {
    std::string joined;
    for (const auto& failure : downloads.failures) joined += (joined.empty() ? "" : "; ") + failure;
    // With three different addresses, two stored and one failure "timeout", this gives "partial:
    // 2/3 images downloaded; errors: timeout". The total is counted after repeats were dropped.
    diagnostics = "partial: " + std::to_string(downloads.stored.size()) + "/" + std::to_string(urls.size()) +
                  " images downloaded; errors: " + joined;
  }
  // Without Markdown the selected text becomes the summary whole; the 200-byte limit applies only
  // to the line taken from Markdown.
  std::string summary = core::text::is_blank(markdown) ? p.selected_text.value_or("") : summary_of(markdown);

  domain::NewArticleCapture capture;
  capture.title = title;
  capture.author_string = p.author_string;
  capture.source_url = url;
  capture.canonical_url = p.canonical_url;
  capture.site_name = p.site_name;
  capture.published_at = p.published_at;
  capture.summary = summary;
  capture.markdown_key = markdown_key;
  capture.image_keys = image_keys;
  auto record = domain::create_local_article_capture(viewpoint_store::Database(database), capture);
  // Past this point last-seen is stamped again, so after slow downloads it shows when the capture
  // ended and not when it began.
  if (!record) return write_error_response(500, origin, record.error());
  (void)update_last_seen(*extension_id);

  core::Json reply = core::Json::object();
  reply["articleId"] = record->id;
  // The key appears only when at least one image failed; a reply without it means there was
  // nothing to report.
  if (diagnostics) reply["imageDiagnostics"] = *diagnostics;
  reply["message"] = "article captured for local-first reading";
  reply["ok"] = true;
  reply["syncStatus"] = record->sync_status;
  return write_json_response(200, origin, reply);
}

// Unlike an article, a paper writes no files of its own: the fields go straight into one database
// record. Both last-seen stamps are made as for articles, one after the caller check and one after
// the record is stored.
HttpReply handle_paper_capture(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  (void)update_last_seen(*extension_id);
  auto payload = read_payload(request, origin, paper_shape());
  if (!payload) return std::move(payload.error());
  const PaperCapturePayload& p = *payload;
  // The three fields are dereferenced below without another test, so this check has to stay ahead
  // of them. For articles selectedText is only a fallback, but here it is required.
  if (blank(p.url) || blank(p.page_title) || blank(p.selected_text)) {
    return write_error_response(400, origin, "paper capture requires url, pageTitle, and selectedText");
  }
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return write_error_response(500, origin, db_path.error());
  domain::NewPaperCapture capture;
  capture.title = *p.page_title;
  capture.authors = p.authors;
  capture.arxiv_id = p.arxiv_id;
  capture.doi = p.doi;
  capture.source_url = *p.url;
  // Only the address is handed on; this handler does not fetch the PDF.
  capture.pdf_url = p.pdf_url;
  // The selection made on the page is stored as the abstract, which is why a paper without one is
  // refused above.
  capture.abstract_text = *p.selected_text;
  auto record = domain::create_local_paper_capture(viewpoint_store::Database(*db_path), capture);
  if (!record) return write_error_response(500, origin, record.error());
  (void)update_last_seen(*extension_id);
  core::Json reply = core::Json::object();
  reply["message"] = "paper captured for local-first reading";
  reply["ok"] = true;
  reply["paperId"] = record->id;
  reply["syncStatus"] = record->sync_status;
  return write_json_response(200, origin, reply);
}

// The shortest of the three captures: no body text is needed and nothing is downloaded or written
// to files here. As in the others, a failed step returns its reply at once and the second
// last-seen stamp is skipped.
HttpReply handle_book_capture(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  (void)update_last_seen(*extension_id);
  auto payload = read_payload(request, origin, book_shape());
  if (!payload) return std::move(payload.error());
  const BookCapturePayload& p = *payload;
  // Guards the dereferences of url and pageTitle further down.
  if (blank(p.url) || blank(p.page_title)) return write_error_response(400, origin, "book capture requires url and pageTitle");
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return write_error_response(500, origin, db_path.error());
  domain::NewBookCapture capture;
  capture.title = *p.page_title;
  capture.author_string = p.author_string;
  capture.isbn = p.isbn;
  // Handed on as an address, whereas the article route downloads its cover image.
  capture.cover_image_url = p.cover_image_url;
  capture.source_url = *p.url;
  auto record = domain::create_local_book_capture(viewpoint_store::Database(*db_path), capture);
  if (!record) return write_error_response(500, origin, record.error());
  (void)update_last_seen(*extension_id);
  core::Json reply = core::Json::object();
  reply["bookId"] = record->id;
  reply["message"] = "book captured for local-first reading";
  reply["ok"] = true;
  reply["syncStatus"] = record->sync_status;
  return write_json_response(200, origin, reply);
}

}  // namespace vessa::extension_bridge
