#pragma once
// The parse job: one PDF (a path or an address) into a stored paper, with the built-in engine in a
// worker process or the remote service followed by the worker's mapping step.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "paper_engine/jobs.hpp"
#include "paper_engine/remote.hpp"

namespace vessa::paper_engine::jobs {

struct PdfSource {
  enum class Kind { Path, Url } kind = Kind::Path;
  std::string text;  // as the request gave it
};

// The derived key of a source text: "lpdf_" and the first 8 bytes of its SHA-256 in hex.
std::string source_key(std::string_view text);

inline constexpr std::uint64_t kLocalPdfLimit = 157286400;

// Nothing when the paper is stored and `force` is false; otherwise the started job's identifier.
core::Result<std::optional<std::string>> parse(Emit emit, std::string_view key, const PdfSource& source, bool force);

}  // namespace vessa::paper_engine::jobs
