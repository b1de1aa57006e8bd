#pragma once
// The converter's model files in the paper store: how much of them is present, a resumable download
// from the release host with digest checks, the check before a conversion, and the worker's
// environment that tells the converter where they lie.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "paper_engine/jobs.hpp"

namespace vessa::paper_engine::models {

inline constexpr std::string_view kModelTag = "models-v1-4bf6ab59c6bf";

struct ModelFile {
  std::string relative_path;  // inside the model folder
  std::string asset_name;     // on the release host
  std::uint64_t size = 0;
  std::string sha256;         // hex, compared without regard to case
};

// The files and where they are published. Our converter needs no model files, so the product's
// table is empty; the machinery is the same for any table.
struct Catalog {
  std::vector<ModelFile> files;
  std::string release_base;  // the download address is base + "/" + tag + "/" + asset name
};
const Catalog& catalog();
// Tests put their own table and host in place; this also forgets an earlier verification.
void use_catalog(Catalog replacement);

std::uint64_t total_bytes();
std::filesystem::path model_dir(const std::filesystem::path& root);
// The file's path with its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

struct Status {
  std::uint64_t downloaded_bytes = 0;
  std::vector<std::string> missing;  // relative paths, in table order
};
Status status(const std::filesystem::path& root);

core::Status ensure(const std::filesystem::path& root, const std::atomic<bool>& cancel);
core::Status download(const std::filesystem::path& root, const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                      const std::atomic<bool>& cancel, std::chrono::milliseconds stall = std::chrono::seconds(60));
core::Status fetch(const std::string& url, const std::filesystem::path& partial, std::uint64_t expected,
                   const std::function<void(std::uint64_t)>& on_chunk, const std::atomic<bool>& cancel,
                   std::chrono::milliseconds stall = std::chrono::seconds(60));
core::Result<std::string> digest_of(const std::filesystem::path& path);
void configure(const std::filesystem::path& root, std::uint64_t threads);

// Shared by the check and the download, which live in two files so that the worker program links
// the check without the HTTP client.
namespace detail {
std::atomic<bool>& verified();
bool complete(const std::filesystem::path& path, std::uint64_t size);
bool same_digest(std::string_view a, std::string_view b);
std::string fill(std::string text, std::initializer_list<std::string> values);
}  // namespace detail

}  // namespace vessa::paper_engine::models

namespace vessa::paper_engine::jobs {
// Starts the model preparation job; its identifier, or the runner's refusal.
core::Result<std::string> prepare_models(Emit emit);
}  // namespace vessa::paper_engine::jobs
