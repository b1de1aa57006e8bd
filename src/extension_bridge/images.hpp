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
// A page names as many images as it likes; a capture fetches at most this many, a few at a time,
// and answers once the time for them all is up with the images that arrived by then.
inline constexpr std::size_t kMaxImagesPerCapture = 40;
inline constexpr std::chrono::seconds kImagesTotalTime{30};
inline constexpr std::size_t kImageFetchers = 4;
// Images come only from public addresses. Tests that serve images on 127.0.0.1 set this variable to
// "1" to let loopback through (private and link-local ranges stay refused).
inline constexpr const char* kAllowLoopbackImagesVariable = "VESSA_CAPTURE_IMAGES_ALLOW_LOOPBACK";

// Double-quoted src attributes (data-src too) that name a png/jpg/jpeg/gif/webp/svg address over
// http(s), in document order, with directly repeated addresses dropped.
std::vector<std::string> extract_image_urls_from_html(std::string_view html);
// Markdown image references ![alt](target), the whole target kept, http(s) only, repeats as above.
std::vector<std::string> extract_image_urls_from_markdown(std::string_view markdown);
// Drops every address equal to the one right before it.
void drop_adjacent_repeats(std::vector<std::string>& urls);
// Keeps the first of every address, in order: each image is fetched once however often it is named.
void drop_repeats(std::vector<std::string>& urls);

struct StoredImage {
  std::string url;
  std::string key;  // "articles/images/<file>"
};
struct ImageDownloads {
  std::vector<StoredImage> stored;
  std::vector<std::string> failures;
};
// Stored pairs and failure texts in the order of `urls`. Fetches run off the calling thread; the
// call returns by kImagesTotalTime (plus the writing of what arrived).
ImageDownloads download_images_to_local(const std::vector<std::string>& urls, const std::filesystem::path& folder);

// Replaces each stored address by its key. Whole link targets "(address)" first, longest address
// first, so an address that begins another one never cuts into it; then remaining plain occurrences.
std::string rewrite_markdown_image_refs(std::string markdown, const std::vector<StoredImage>& stored);

}  // namespace vessa::extension_bridge
