#pragma once
// The paper store: where the paper engine's files live, what a paper key may look like, how a file
// is written safely, and when a paper counts as stored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "paper_engine/contract.hpp"

namespace vessa::paper_engine::store {

struct PaperMeta {
  std::optional<std::string> title;
  std::uint32_t pages = 0;
  std::string language;
  std::string engine;
  std::vector<std::string> warnings;
  std::optional<std::string> source;
  std::optional<std::string> bilingual_lang;  // "bilingualLang"

  static core::Result<PaperMeta> from_json(std::string_view bytes);
  std::string to_json() const;  // compact, all seven keys, absent values as null
  bool operator==(const PaperMeta&) const = default;
};

struct ParsedPaper {
  std::string key;  // as the caller passed it
  PaperMeta meta;
};

// "paper-engine" in the per-user data folder, or in "vessamark" of the temporary folder when that
// cannot be resolved; fixed at first use for the life of the process.
const std::filesystem::path& root();
core::Result<std::string> paper_key(std::string_view key);
core::Result<std::filesystem::path> paper_dir(std::string_view key);
// Temporary file beside the target, then a rename over it. `owner_only` makes the file 0600.
core::Status write_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only = false);
core::Status write_json(const std::filesystem::path& path, const PaperMeta& meta);
core::Status write_outputs(const std::filesystem::path& out_dir, const PaperContract& contract, const PaperMeta& meta,
                           const std::optional<std::string>& docling_json);
core::Result<std::optional<ParsedPaper>> load(std::string_view key);
core::Status save_meta(std::string_view key, const PaperMeta& meta);
core::Status remove(std::string_view key);
std::string content_type(std::string_view file_name);

}  // namespace vessa::paper_engine::store
