/*
 * Stores base64 audio as a file in an "audio" folder under the cache path and reports where it
 * went. The track id becomes the file name and the MIME type picks the extension, so caching the
 * same pair again overwrites the earlier file. Each failing step returns an error in place of the
 * result.
 */
#include "desktop_shell/audio_cache.hpp"

#include <filesystem>
#include <fstream>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;

core::OrderedJson to_json(const DesktopCachedAudioAssetResult& result) {
  core::OrderedJson out = core::OrderedJson::object();
  out["path"] = result.path;
  out["bytes"] = result.bytes;
  out["mimeType"] = result.mime_type;
  return out;
}

std::string audio_file_stem(const std::string& track_id) {
  std::string stem;
  // Goes by character, not byte, so an accented letter becomes one dash, not two. Dots and slashes
  // are replaced too, which keeps the stem a single path component: "../a b" turns into "---a-b"
  // and is trimmed to "a-b".
  for (char32_t c : core::text::decode_utf8(track_id)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                      c == U'-' || c == U'_';
    stem.push_back(keep ? static_cast<char>(c) : '-');
  }
  const auto start = stem.find_first_not_of('-');
  // Empty ids and ids with no kept letter, digit or underscore share this name.
  if (start == std::string::npos) return "audio-track";
  return stem.substr(start, stem.find_last_not_of('-') - start + 1);
}

namespace {
// Matches the whole string, so a type with parameters or capitals ends up as "bin".
std::string_view extension_of(const std::string& mime_type) {
  if (mime_type == "audio/mpeg" || mime_type == "audio/mp3") return "mp3";
  if (mime_type == "audio/wav" || mime_type == "audio/x-wav") return "wav";
  if (mime_type == "audio/ogg") return "ogg";
  return "bin";
}
}  // namespace

core::Result<DesktopCachedAudioAssetResult> desktop_cache_audio_asset(const std::string& cache_path,
                                                                      const std::string& track_id,
                                                                      const std::string& audio_base64,
                                                                      const std::string& mime_type) {
  const fs::path folder = normalize_path(cache_path) / "audio";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // Decoded before the file is opened, because opening truncates it: a bad payload leaves an
  // earlier copy untouched.
  auto audio = core::base64_decode_strict(audio_base64);
  if (!audio) return core::fail(audio.error());
  const fs::path file = folder / (audio_file_stem(track_id) + "." + std::string(extension_of(mime_type)));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return core::fail(core::files::os_error_text(errno));
  out.write(audio->data(), static_cast<std::streamsize>(audio->size()));
  // Pushes buffered bytes out now, so that a failed write shows in the check below and not
  // unnoticed in the destructor.
  out.flush();
  if (!out) return core::fail(core::files::os_error_text(errno));
  return DesktopCachedAudioAssetResult{core::text::lossy_utf8(file.string()), audio->size(), mime_type};
}

}  // namespace vessa::desktop_shell
