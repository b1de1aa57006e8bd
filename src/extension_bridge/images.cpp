#include "extension_bridge/images.hpp"

#include <algorithm>
#include <system_error>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/ulid.hpp"

namespace vessa::extension_bridge {
namespace {

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

bool regex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool names_image_type(std::string_view value) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}) {
    if (value.find(ext) != std::string_view::npos) return true;
  }
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace

void drop_adjacent_repeats(std::vector<std::string>& urls) {
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
}

std::vector<std::string> extract_image_urls_from_html(std::string_view html) {
  // The form src\s*=\s*"(value with an image extension)", matched left to right without overlaps.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find("src", pos)) != std::string_view::npos) {
    std::size_t i = pos + 3;
    while (i < html.size() && regex_space(html[i])) ++i;
    if (i >= html.size() || html[i] != '=') {
      ++pos;
      continue;
    }
    ++i;
    while (i < html.size() && regex_space(html[i])) ++i;
    if (i >= html.size() || html[i] != '"') {
      ++pos;
      continue;
    }
    std::size_t close = html.find('"', i + 1);
    if (close == std::string_view::npos) {
      ++pos;
      continue;
    }
    std::string_view value = html.substr(i + 1, close - i - 1);
    if (!names_image_type(value)) {
      ++pos;
      continue;
    }
    if (is_web_address(value)) out.emplace_back(value);
    pos = close + 1;
  }
  drop_adjacent_repeats(out);
  return out;
}

std::vector<std::string> extract_image_urls_from_markdown(std::string_view markdown) {
  // The form !\[.*?\]\(([^)]+)\): the alternative text stays on one line, the target runs to the
  // first ")" and holds at least one character.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = markdown.find("![", pos)) != std::string_view::npos) {
    std::size_t line_end = markdown.find('\n', pos + 2);
    bool matched = false;
    std::size_t search = pos + 2;
    for (;;) {
      std::size_t bracket = markdown.find("](", search);
      if (bracket == std::string_view::npos || (line_end != std::string_view::npos && bracket > line_end)) break;
      std::size_t close = markdown.find(')', bracket + 2);
      if (close == std::string_view::npos) break;
      if (close > bracket + 2) {
        std::string_view target = markdown.substr(bracket + 2, close - bracket - 2);
        if (is_web_address(target)) out.emplace_back(target);
        pos = close + 1;
        matched = true;
        break;
      }
      search = bracket + 1;
    }
    if (!matched) pos += 1;
  }
  drop_adjacent_repeats(out);
  return out;
}

ImageDownloads download_images_to_local(const std::vector<std::string>& urls, const std::filesystem::path& folder) {
  ImageDownloads result;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in each image's write
  for (const auto& url : urls) {
    std::string_view extension = "jpg";
    if (url.find(".png") != std::string::npos) extension = "png";
    else if (url.find(".gif") != std::string::npos) extension = "gif";
    else if (url.find(".webp") != std::string::npos) extension = "webp";
    else if (url.find(".svg") != std::string::npos) extension = "svg";
    std::string file_name = core::new_ulid() + "." + std::string(extension);

    core::http::Request request;
    request.url = url;
    request.timeout = kImageTimeout;
    request.connect_timeout = kImageTimeout;
    bool over_limit = false;
    // Reading stops one byte past the limit: an endless or huge answer is never held whole.
    auto response = core::http::send_capped(request, kMaxImageBytes, &over_limit);
    if (!response) {
      result.failures.push_back("image " + url + " download error: " + response.error());
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      result.failures.push_back("image " + url + " returned status " + core::http::status_text(response->status));
      continue;
    }
    if (over_limit) {
      std::string size = std::to_string(response->body.size());
      if (auto length = response->header("content-length")) size = *length;
      result.failures.push_back("image " + url + " too large (" + size + " bytes)");
      continue;
    }
    if (auto written = core::files::write_file_atomic(folder / file_name, response->body); !written) {
      result.failures.push_back("image " + url + " write error: " + written.error());
      continue;
    }
    result.stored.push_back({url, "articles/images/" + file_name});
  }
  return result;
}

std::string rewrite_markdown_image_refs(std::string markdown, const std::vector<StoredImage>& stored) {
  std::vector<const StoredImage*> order;
  for (const auto& image : stored) order.push_back(&image);
  std::stable_sort(order.begin(), order.end(),
                   [](const StoredImage* a, const StoredImage* b) { return a->url.size() > b->url.size(); });
  for (const auto* image : order) {
    markdown = replace_all(std::move(markdown), "(" + image->url + ")", "(" + image->key + ")");
  }
  for (const auto* image : order) markdown = replace_all(std::move(markdown), image->url, image->key);
  return markdown;
}

}  // namespace vessa::extension_bridge
