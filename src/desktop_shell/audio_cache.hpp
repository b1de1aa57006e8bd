#pragma once
// Audio that the front-end made, stored in the "audio" folder of a cache folder.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vessa::desktop_shell {
struct DesktopCachedAudioAssetResult {
  std::string path;
  std::uint64_t bytes = 0;
  std::string mime_type;
};
core::OrderedJson to_json(const DesktopCachedAudioAssetResult& result);

// ASCII letters, digits, "-" and "_" kept, every other character one "-", hyphens at the ends removed;
// "audio-track" when nothing is left.
std::string audio_file_stem(const std::string& track_id);
core::Result<DesktopCachedAudioAssetResult> desktop_cache_audio_asset(const std::string& cache_path,
                                                                      const std::string& track_id,
                                                                      const std::string& audio_base64,
                                                                      const std::string& mime_type);
}  // namespace vessa::desktop_shell
