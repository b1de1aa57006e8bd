#pragma once
// Memory radar: has the page at an address already been archived, and how much is held about it?
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store {

struct DesktopMemoryRadarResult {
  std::string url;
  std::string normalized_url;
  bool archived = false;
  std::uint64_t article_count = 0;
  std::uint64_t paper_count = 0;
  std::uint64_t clip_count = 0;
  std::uint64_t annotation_count = 0;
  std::optional<std::string> latest_title;
  bool operator==(const DesktopMemoryRadarResult&) const = default;
};
core::OrderedJson to_json(const DesktopMemoryRadarResult& result);

// Drops fragment, query and trailing slashes, lower-cases the host, and maps an arXiv PDF address to
// its abstract page, so that forms of one page compare equal.
std::string normalize_memory_radar_url(std::string_view url);

core::Result<std::int64_t> count_annotations_for_target(const core::sqlite::Connection& connection,
                                                        const std::string& target_type, const std::string& target_id);

// Reads only; compares the normalised address with those of articles, papers and clips.
core::Result<DesktopMemoryRadarResult> memory_radar_at(const std::filesystem::path& db_path, const std::string& url);

}  // namespace vessa::viewpoint_store
