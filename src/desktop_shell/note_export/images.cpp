/*
 * Brings a packet's images onto the disk, and in "upload" mode onto an image host, then returns
 * its Markdown with the links changed to match. The image mode is settled first, because
 * "original" skips all the work. Each distinct address is then downloaded and stored, and its new
 * target goes into a map from address to replacement. One pass over the Markdown at the end
 * applies that map. A failed step adds a line to the packet's asset errors and the loop goes on,
 * so an address without a map entry keeps its old link.
 */
#include "desktop_shell/note_export/images.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "core/http.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/services.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace text = core::text;

std::string effective_image_mode(const DesktopNotePacketExportPayload& packet) {
  if (packet.asset_settings && packet.asset_settings->image_handling) return *packet.asset_settings->image_handling;
  if (packet.image_handling) return *packet.image_handling;
  return "original";
}

namespace {
// Searches the whole lower-cased address, not just its end, so a query string does not hide the
// extension: "a.PNG?w=200" gives "png". When several occur, the order of the list decides.
// Everything else, ".jpeg" included, becomes "jpg".
std::string extension_of(const std::string& address) {
  const std::string lower = text::ascii_lower(address);
  for (const char* ext : {"png", "gif", "webp", "svg"})
    if (lower.find(std::string(".") + ext) != std::string::npos) return ext;
  return "jpg";
}

// The image's own type for the host: the type its server gave when that is an image type, else the
// type of its file extension.
std::string image_content_type(const core::http::Response& download, const std::string& extension) {
  if (auto given = download.header("content-type")) {
    // Parameters are cut off at the ";", so "Image/PNG; q=1" becomes "image/png". Without a ";"
    // find gives npos and substr keeps the whole value.
    std::string type = text::ascii_lower(std::string(text::trim(given->substr(0, given->find(';')))));
    // A bare "image/" is six characters long and names no type, so it falls through to the
    // extension.
    if (type.starts_with("image/") && type.size() > 6) return type;
  }
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "svg") return "image/svg+xml";
  return "image/jpeg";
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Rewrites the targets of image links whose trimmed target is one of the addresses; every other text,
// and any address that merely begins like a replaced one, stays as it was.
std::string rewrite_image_targets(const std::string& markdown, const std::map<std::string, std::string>& replacements) {
  std::string out;
  // `copied` is the end of the source text already put into `out`, `at` the place where the search
  // goes on. Text is copied only when a target is replaced and once more at the end, so untouched
  // links need no handling.
  std::size_t copied = 0, at = 0;
  while ((at = markdown.find("![", at)) != std::string::npos) {
    std::size_t close = markdown.find(']', at + 2);
    if (close == std::string::npos) break;
    // Without "(" right after the "]" this is no inline image. The search moves on by just the two
    // characters of "![", so an image that starts inside the skipped text is still found.
    if (close + 1 >= markdown.size() || markdown[close + 1] != '(') {
      at += 2;
      continue;
    }
    std::size_t end = markdown.find(')', close + 2);
    if (end == std::string::npos || end == close + 2) {
      at += 2;
      continue;
    }
    const std::string target = markdown.substr(close + 2, end - close - 2);
    const std::string trimmed(text::trim(target));
    if (auto it = replacements.find(trimmed); it != replacements.end()) {
      // Blanks around the address stay where they are: only the trimmed part is swapped, and
      // `copied` then points just behind it.
      const std::size_t lead = target.find(trimmed);
      out += markdown.substr(copied, close + 2 + lead - copied);
      out += it->second;
      copied = close + 2 + lead + trimmed.size();
    }
    at = end + 1;
  }
  out += markdown.substr(copied);
  return out;
}
}  // namespace

std::string process_note_packet_images(const fs::path& folder, DesktopNotePacketExportPayload& packet,
                                       const std::optional<fs::path>& note_folder) {
  const std::string mode = effective_image_mode(packet);
  if (mode == "original") return packet.markdown;
  auto addresses = extract_image_keys_from_markdown(packet.markdown);
  // Sorting puts equal addresses side by side for unique, so an image used three times is
  // downloaded once. The map later changes all three links.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (addresses.empty()) return packet.markdown;

  const fs::path assets = folder / "assets";
  std::error_code ec;
  // An error is not looked at here. write_markdown creates no folder, so without "assets" the
  // writes below fail and each is recorded for its address.
  fs::create_directories(assets, ec);
  // Links point from the note's own folder to the shared "assets" folder.
  std::string prefix = "assets/";
  if (note_folder) {
    // Each part of the path from `folder` to the note's folder costs one "../": a note in
    // "clips/2024" gets "../../assets/". A note in `folder` itself has the relative path ".",
    // which adds nothing.
    const fs::path relative = fs::path(*note_folder).lexically_relative(folder);
    std::string up;
    for (const auto& part : relative)
      if (!part.empty() && part != ".") up += "../";
    prefix = up + "assets/";
  }
  std::optional<std::string> referer;
  if (packet.asset_settings && packet.asset_settings->referer)
    referer = packet.asset_settings->referer;
  else if (packet.source_url)
    referer = packet.source_url;

  std::map<std::string, std::string> replacements;
  for (const auto& address : addresses) {
    core::http::Request get;
    get.url = address;
    get.timeout = std::chrono::seconds(20);
    if (referer) get.headers.push_back({"Referer", *referer});
    auto response = core::http::send(get);
    if (!response) {
      packet.asset_errors.push_back(address + ": " + response.error());
      continue;
    }
    if (response->status >= 400 && response->status <= 599) {
      packet.asset_errors.push_back(address + ": HTTP status " + status_with_reason(response->status));
      continue;
    }
    const std::string extension = extension_of(address);
    // A fresh ULID keeps the files apart even when two addresses end in the same name.
    const std::string file_name = core::new_ulid() + "." + extension;
    // The local copy is written in "upload" mode too, because every later failure falls back to a
    // link to it.
    if (auto w = write_markdown(assets / file_name, response->body); !w) {
      packet.asset_errors.push_back(address + ": " + w.error());
      continue;
    }
    const std::string local = prefix + file_name;
    if (mode != "upload") {
      replacements[address] = local;
      continue;
    }
    const auto* provider = packet.asset_settings && packet.asset_settings->provider ? &*packet.asset_settings->provider : nullptr;
    if (!provider) {
      packet.asset_errors.push_back(address + ": 未配置默认图床");
      replacements[address] = local;
      continue;
    }
    std::string endpoint(text::trim(provider->endpoint_url.value_or("")));
    if (endpoint.empty()) {
      packet.asset_errors.push_back(address + ": 图床 endpoint 为空");
      replacements[address] = local;
      continue;
    }
    std::string folder_template =
        provider->folder_path && !text::is_blank(*provider->folder_path) ? *provider->folder_path : "clips/{date}";
    // The upload address puts its own "/" on both sides of this part, hence the trimming. "{date}"
    // becomes the first eight characters of the file name stamp.
    const std::string key_folder =
        trim_slashes(core::text::replace_all(folder_template, "{date}", core::current_filename_stamp().substr(0, 8)));
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const std::string upload_url = endpoint + "/" + key_folder + "/" + file_name;
    core::http::Request put;
    put.method = "PUT";
    put.url = upload_url;
    put.timeout = std::chrono::seconds(20);
    // Without its own type libcurl would label the body a form ("application/x-www-form-urlencoded")
    // and the host would store the image so.
    put.headers = {{"X-Vessa-Provider", provider->type.value_or("s3")},
                   {"X-Vessa-Bucket", provider->bucket.value_or("")},
                   {"Content-Type", image_content_type(*response, extension)}};
    put.body = response->body;
    auto uploaded = core::http::send(put);
    if (!uploaded || (uploaded->status >= 400 && uploaded->status <= 599)) {
      packet.asset_errors.push_back(address + ": upload " +
                                    (uploaded ? "HTTP status " + status_with_reason(uploaded->status) : uploaded.error()));
      replacements[address] = local;
      continue;
    }
    // The custom domain changes only the link written into the note; the image itself was sent to
    // the endpoint. Folder and file name must be the same in both.
    if (provider->custom_domain && !text::is_blank(*provider->custom_domain)) {
      std::string domain = *provider->custom_domain;
      while (!domain.empty() && domain.back() == '/') domain.pop_back();
      replacements[address] = domain + "/" + key_folder + "/" + file_name;
    } else {
      replacements[address] = upload_url;
    }
  }
  return rewrite_image_targets(packet.markdown, replacements);
}

}  // namespace vessa::desktop_shell::note_export
