#pragma once
// Local model assets: finding the ONNX Runtime library, the sqlite-vec extension, the embedding model
// and its tokenizer on disk; the rules that judge them; and the bodies of the asset commands
// (inspection, repository scan, model hub download, local model probe).
//
// Every finder runs anew on every call, never fails and writes nothing: it returns a path or nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell {
using AssetPath = std::filesystem::path;

// ---- Location frame.
inline constexpr std::string_view kOrtRuntimeFileName = "libonnxruntime.so.1";
// The shell project's folder in a development tree: <cwd>/apps/desktop/<this>/resources/...
inline constexpr std::string_view kShellProjectFolder = "vessa-desktop";

// The trimmed value of the first of the two variables that has a non-blank one.
std::optional<std::string> first_non_empty_env_path(const char* product_variable, const char* generic_variable);
// The first candidate that is a regular file (links followed); folders, broken links and unreadable
// paths are passed over.
std::optional<AssetPath> first_existing_file(const std::vector<AssetPath>& candidates);
// The folder of the running executable, when it can be determined.
std::optional<AssetPath> executable_folder();

std::vector<AssetPath> ort_runtime_candidates();
std::optional<AssetPath> detect_ort_runtime_dylib_path();
std::vector<AssetPath> sqlite_vec_candidates();
std::optional<AssetPath> detect_sqlite_vec_path();

// ---- Model and tokenizer.
std::vector<AssetPath> ort_model_candidates();
std::optional<AssetPath> detect_ort_model_path();
std::vector<AssetPath> ort_tokenizer_candidates();
std::optional<AssetPath> detect_ort_tokenizer_path();
// <dir>/<stem>.tokenizer.json, <dir>/<name>.tokenizer.json, <dir>/tokenizer.json; empty without a parent.
std::vector<AssetPath> ort_tokenizer_sibling_candidates(const AssetPath& model);
std::int32_t score_ort_model_candidate(const AssetPath& path);
std::int32_t score_ort_tokenizer_candidate(const AssetPath& path, const std::optional<AssetPath>& model);

struct HuggingFaceModelSibling {
  std::string rfilename;
};
// The model's external-data files in the listing: same folder, name starting with "<model name>_".
std::vector<std::string> collect_model_sidecar_paths(const std::vector<HuggingFaceModelSibling>& siblings,
                                                     const AssetPath& model);
// Appends the regular files under `folder`, `depth` levels deep, in listing order.
void collect_directory_files(const AssetPath& folder, unsigned depth, std::vector<AssetPath>& out);

// ---- Compatibility rules.
core::Result<std::vector<std::string>> inspect_ort_model_inputs(const AssetPath& model, const AssetPath& runtime);
bool is_supported_ort_input_signature(const std::vector<std::string>& input_names);
bool is_runtime_compatible_tokenizer(const AssetPath& path);
// The tokenizer kind of a parsed tokenizer file: "modelType", else "model"."type", when a string.
std::optional<std::string> tokenizer_kind_of(const core::Json& tokenizer);

// ---- Asset inspection.
struct DesktopOrtAssetCheckResult {
  bool ok = false;
  std::optional<std::string> model_path;
  std::optional<std::string> tokenizer_path;
  std::optional<std::string> runtime_path;
  std::vector<std::string> model_input_names;
  std::optional<std::string> model_output_shape;
  std::optional<std::string> tokenizer_kind;
  bool auto_matched_tokenizer = true;
  std::vector<std::string> issues;
  std::string message;
};
core::OrderedJson to_json(const DesktopOrtAssetCheckResult& value);

struct OrtAssetLocations {
  std::optional<AssetPath> model;
  std::optional<AssetPath> tokenizer;
  std::optional<AssetPath> runtime;
  bool auto_matched_tokenizer = true;
};
// The inspection over given locations (the command finds them first).
core::Result<DesktopOrtAssetCheckResult> inspect_ort_assets_at(const OrtAssetLocations& found);
core::Result<DesktopOrtAssetCheckResult> desktop_inspect_ort_assets();

// ---- Repository scan.
struct DesktopOrtRepositoryScanResult {
  bool ok = false;
  std::string compatibility;
  std::string root_path;
  std::vector<std::string> model_candidates;
  std::vector<std::string> tokenizer_candidates;
  std::optional<std::string> selected_model_path;
  std::optional<std::string> selected_tokenizer_path;
  std::string message;
};
core::OrderedJson to_json(const DesktopOrtRepositoryScanResult& value);
// `runtime` stands for the runtime finder's answer.
core::Result<DesktopOrtRepositoryScanResult> scan_ort_repository_with(const AssetPath& root,
                                                                      const std::optional<AssetPath>& runtime);
core::Result<DesktopOrtRepositoryScanResult> scan_ort_repository_impl(const AssetPath& root);
core::Result<DesktopOrtRepositoryScanResult> desktop_scan_ort_repository(std::string_view root_path);

// ---- Model hub download.
inline constexpr std::string_view kModelHubBaseUrl = "https://huggingface.co";
inline constexpr std::string_view kModelHubUserAgent = "vessamark-desktop/0.1.0";
// VESSA_MODEL_HUB_BASE_URL when set (tests stand a hub up on loopback), else kModelHubBaseUrl.
std::string model_hub_base_url();

struct DesktopOrtRepositoryDownloadResult {
  bool ok = false;
  std::string compatibility;
  std::string repo_id;
  std::string root_path;
  std::vector<std::string> downloaded_files;
  std::vector<std::string> model_candidates;
  std::vector<std::string> tokenizer_candidates;
  std::optional<std::string> selected_model_path;
  std::optional<std::string> selected_tokenizer_path;
  std::string message;
};
core::OrderedJson to_json(const DesktopOrtRepositoryDownloadResult& value);

std::string sanitize_repository_slug(std::string_view trimmed_repo_id);
core::Result<std::string> build_huggingface_api_url(std::string_view base_url, std::string_view repo_id);
core::Result<std::string> build_huggingface_resolve_url(std::string_view base_url, std::string_view repo_id,
                                                        std::string_view file_path);
// The listing's `siblings`; a missing key is an empty list.
core::Result<std::vector<HuggingFaceModelSibling>> parse_huggingface_listing(std::string_view body);
// GET with the hub client (45 s for the head, 45 s more for the body); only a request that got no
// answer at all falls back to `curl`.
core::Result<std::string> fetch_model_hub(const std::string& url);
// Fetches `url` into `target` through a temporary file in the same folder, so a failed transfer
// never leaves a torn or emptied file in place.
core::Status download_file_to_path(const std::string& url, const AssetPath& target);
core::Result<DesktopOrtRepositoryDownloadResult> desktop_download_ort_repository(std::string_view repo_id);

// ---- Local model probe.
inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434";
inline constexpr std::string_view kLmStudioBaseUrl = "http://127.0.0.1:1234";
// VESSA_OLLAMA_BASE_URL / VESSA_LMSTUDIO_BASE_URL when set (tests), else the fixed loopback addresses.
std::string ollama_base_url();
std::string lmstudio_base_url();

struct LocalModelProbeFindings {
  std::optional<AssetPath> sqlite_vec;
  std::optional<AssetPath> model;
  std::optional<AssetPath> runtime;
  std::optional<AssetPath> tokenizer;
  enum class Server { None, Ollama, LmStudio } server = Server::None;
};
// The entry the probe writes for what it found.
DesktopLocalModelConfig build_local_model_config(const LocalModelProbeFindings& found, std::string checked_at);
// True when a TCP connection to host:port of `base_url` opens within `timeout_ms`.
bool loopback_port_answers(std::string_view base_url, int timeout_ms);
core::Result<DesktopLocalModelConfig> desktop_probe_local_models();

}  // namespace vessa::desktop_shell
