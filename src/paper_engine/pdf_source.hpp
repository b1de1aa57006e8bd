#pragma once
// Fetching a paper's PDF from an address into the job's staging folder, with a size limit, a stall
// limit and the job's cancel flag.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/result.hpp"
#include "paper_engine/jobs.hpp"

namespace vessa::paper_engine::jobs {

inline constexpr std::uint64_t kPdfLimit = 157286400;  // 150 MiB
inline constexpr std::string_view kUserAgent = "vessamark-desktop/1.0.3";

struct DownloadLimits {
  std::uint64_t max_bytes = kPdfLimit;
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
};

// The client's text for a failing status, without the address (which may carry a token).
std::string status_error_text(long status);

core::Status download(std::string_view url, const std::filesystem::path& destination, const Job& job,
                      const DownloadLimits& limits = {});

}  // namespace vessa::paper_engine::jobs
