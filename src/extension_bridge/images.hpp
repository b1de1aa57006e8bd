#pragma once
// Images of a captured article: addresses found in its HTML and Markdown, downloaded next to the
// database, and the Markdown re-pointed at the local copies.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessa::extension_bridge {

inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds kImageTimeout{15};

// Double-quoted src attributes (data-src too) that name a png/jpg/jpeg/gif/webp/svg address over
// http(s), in document order, with directly repeated addresses dropped.
std::vector<std::string> extract_image_urls_from_html(std::string_view html);
// Markdown image references ![alt](target), the whole target kept, http(s) only, repeats as above.
std::vector<std::string> extract_image_urls_from_markdown(std::string_view markdown);
// Drops every address equal to the one right before it.
void drop_adjacent_repeats(std::vector<std::string>& urls);

struct StoredImage {
  std::string url;
  std::string key;  // "articles/images/<file>"
};
struct ImageDownloads {
  std::vector<StoredImage> stored;
  std::vector<std::string> failures;
};
ImageDownloads download_images_to_local(const std::vector<std::string>& urls, const std::filesystem::path& folder);

// Replaces each stored address by its key. Whole link targets "(address)" first, longest address
// first, so an address that begins another one never cuts into it; then remaining plain occurrences.
std::string rewrite_markdown_image_refs(std::string markdown, const std::vector<StoredImage>& stored);

}  // namespace vessa::extension_bridge
