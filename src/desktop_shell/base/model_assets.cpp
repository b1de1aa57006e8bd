/*
 * Locates the local embedding files by building ordered candidate lists and taking the first entry
 * that is a regular file, then judges what was found. Lists are built from explicit paths first
 * (saved settings where they exist, then environment variables) and after that from the data
 * folder, the working directory and the executable's folder. The inspection command feeds the
 * finders' answers to a check that loads the model through ONNX Runtime and gathers issues. The
 * repository scan instead walks one given folder, ranks models first and tokenizers second, and
 * applies the same input signature rule to the best model.
 */
#include "desktop_shell/base/model_assets.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop_shell/base/model_assets_paths.hpp"
#include "platform/ort_runtime.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;
namespace text = core::text;
namespace ort = platform::ort;

// ---- Path helpers shared by the asset files.

std::optional<fs::path> path_parent(const fs::path& path) {
  // An empty path and a bare root have no parent, while a plain name does: "model.onnx" gives an
  // empty path, not nullopt. Callers rely on that difference, since files named relative to the
  // same place must compare as having equal parents.
  if (path.empty()) return std::nullopt;
  fs::path p = path;
  // "a/b/" names b, as "a/b" does.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_relative_path()) return std::nullopt;  // a root alone
  return p.parent_path();
}

// Gives the last name in the path, looking past trailing slashes. Nothing is returned for a root,
// for "." or "..", or for bytes that are not UTF-8, so callers can join the result into new names
// and JSON text.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_filename()) return std::nullopt;
  std::string name = p.filename().native();
  if (name == "." || name == ".." || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> utf8_file_stem(const fs::path& path) {
  auto name = utf8_file_name(path);
  if (!name) return std::nullopt;
  // Only the last extension is dropped: "bge.onnx" gives "bge", and "model.int8.onnx" gives
  // "model.int8".
  return fs::path(*name).stem().native();
}

// The extension is passed without its dot and compared with case, so "onnx" matches "a.onnx" but
// not "a.ONNX". A file named just ".onnx" does not match either, because std::filesystem treats a
// leading dot as part of the stem.
bool has_extension(const fs::path& path, std::string_view extension) {
  auto name = path.filename().native();
  return fs::path(name).extension().native() == "." + std::string(extension);
}

bool same_parent(const fs::path& a, const fs::path& b) {
  auto pa = path_parent(a);
  auto pb = path_parent(b);
  // Two paths that both lack a parent count as equal; if only one lacks it, they differ.
  if (!pa || !pb) return !pa && !pb;
  return *pa == *pb;
}

std::string lower_text(const fs::path& path) { return text::to_lower(text::path_text(path)); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- Location frame.

std::optional<std::string> first_non_empty_env_path(const char* product_variable, const char* generic_variable) {
  // The product's own variable is tried first. One that is unset, blank or not valid UTF-8 does
  // not end the search; the generic variable is then tried.
  for (const char* name : {product_variable, generic_variable}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !text::is_valid_utf8(raw)) continue;
    auto trimmed = text::trim(raw);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

namespace {
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  auto trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<fs::path> current_folder() {
  // The error_code overload keeps a deleted or unreadable working directory from throwing; the
  // finders then simply leave out the candidates based on it.
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::optional<fs::path> data_folder() {
  auto root = app_root_dir();
  // A failure to resolve the data folder is turned into "no folder" here, so a finder goes on with
  // its other locations instead of failing.
  if (!root) return std::nullopt;
  return *root;
}

// A saved path counts when it is not blank; it is then used exactly as saved.
std::optional<fs::path> saved_hint(const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return std::nullopt;
  return fs::path(*value);
}
}  // namespace

// List order is the priority order. An explicit path that names a missing file is therefore passed
// over without notice, and a later candidate may win.
std::optional<fs::path> first_existing_file(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && !ec) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  // /proc/self/exe is a Linux link to the running binary. Where it cannot be read, the function
  // returns nothing and the candidates beside the executable are dropped.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path_parent(exe);
}

// Environment variables come first, then the data folder, the working directory and the
// executable's surroundings. For an executable in /opt/x/bin the last three entries lie in
// /opt/x/bin/ort-runtime, /opt/x/bin/resources/ort-runtime and /opt/x/Resources/ort-runtime. No
// saved setting is consulted for the runtime.
std::vector<fs::path> ort_runtime_candidates() {
  const fs::path file(kOrtRuntimeFileName);
  std::vector<fs::path> out;
  if (auto v = env_value("VESSA_ORT_DYLIB_PATH")) out.emplace_back(*v);
  if (auto v = env_value("ORT_DYLIB_PATH")) out.emplace_back(*v);
  if (auto root = data_folder()) {
    out.push_back(*root / "resources" / "ort-runtime" / file);
    out.push_back(*root / "ort-runtime" / file);
  }
  if (auto cwd = current_folder()) {
    out.push_back(*cwd / ".codex-cache" / "py" / "onnxruntime" / "capi" / file);
    out.push_back(*cwd / "apps" / "desktop" / kShellProjectFolder / "resources" / "ort-runtime" / file);
  }
  if (auto exe = executable_folder()) {
    out.push_back(*exe / "ort-runtime" / file);
    out.push_back(*exe / "resources" / "ort-runtime" / file);
    if (auto parent = path_parent(*exe)) out.push_back(*parent / "Resources" / "ort-runtime" / file);
  }
  return out;
}

std::optional<fs::path> detect_ort_runtime_dylib_path() { return first_existing_file(ort_runtime_candidates()); }

std::vector<fs::path> sqlite_vec_candidates() {
  std::vector<fs::path> out;
  auto hints = read_saved_local_model_hints();
  if (hints) {
    // The saved path goes ahead of the environment variables, so a choice stored in the settings
    // wins as long as its file exists.
    if (auto saved = saved_hint(hints->sqlite_vec_path)) out.push_back(*saved);
  }
  if (auto v = env_value("VESSA_SQLITE_VEC_PATH")) out.emplace_back(*v);
  if (auto v = env_value("SQLITE_VEC_PATH")) out.emplace_back(*v);

  std::vector<fs::path> folders;
  if (auto root = data_folder()) {
    folders.push_back(*root);
    for (const char* sub : {"bin", "extensions", "sqlite", "resources"}) folders.push_back(*root / sub);
    folders.push_back(*root / "resources" / "sqlite-extensions");
  }
  if (auto cwd = current_folder()) {
    folders.push_back(*cwd);
    folders.push_back(*cwd / "apps" / "desktop" / kShellProjectFolder / "resources" / "sqlite-extensions");
  }
  if (auto exe = executable_folder()) {
    folders.push_back(*exe);
    folders.push_back(*exe / "sqlite-extensions");
    folders.push_back(*exe / "resources");
    folders.push_back(*exe / "resources" / "sqlite-extensions");
    if (auto parent = path_parent(*exe)) {
      folders.push_back(*parent / "Resources");
      folders.push_back(*parent / "Resources" / "sqlite-extensions");
    }
  }
  folders.emplace_back("/opt/homebrew/lib");
  folders.emplace_back("/usr/local/lib");
  // Each folder yields 15 candidates, three base names times five endings, the first ending being
  // empty for a file without an extension. The folder loop is outermost, so any match in an
  // earlier folder beats every name in a later one.
  for (const auto& folder : folders) {
    for (const char* base : {"sqlite-vec", "sqlite_vec", "vec0"}) {
      for (const char* ending : {"", ".dylib", ".so", ".dll", ".bundle"}) {
        out.push_back(folder / (std::string(base) + ending));
      }
    }
  }
  return out;
}

std::optional<fs::path> detect_sqlite_vec_path() { return first_existing_file(sqlite_vec_candidates()); }

// ---- Model and tokenizer.

namespace {
std::vector<fs::path> kind_search_folders(const char* kind) {
  std::vector<fs::path> out;
  if (auto root = data_folder()) {
    out.push_back(*root / "resources" / kind);
    out.push_back(*root / kind);
  }
  if (auto cwd = current_folder()) out.push_back(*cwd / "apps" / "desktop" / kShellProjectFolder / "resources" / kind);
  if (auto exe = executable_folder()) {
    out.push_back(*exe / kind);
    out.push_back(*exe / "resources" / kind);
    if (auto parent = path_parent(*exe)) out.push_back(*parent / "Resources" / kind);
  }
  return out;
}

// Appends matches from one folder without descending into subfolders: first the preferred names in
// their given order, then everything the directory listing yields. The listing order is
// unspecified, so the preferred names are what makes the choice predictable. A preferred file is
// appended again by the listing, which does not matter to a caller that takes the first match.
void folder_search(const fs::path& folder, std::string_view extension, const std::vector<std::string>& preferred,
                   std::vector<fs::path>& out) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || ec) return;
  for (const auto& name : preferred) {
    fs::path candidate = folder / name;
    std::error_code file_ec;
    // The extension is checked for preferred names too, because one of them can come from a
    // user-set variable and might not be an ONNX file.
    if (has_extension(candidate, extension) && fs::is_regular_file(candidate, file_ec) && !file_ec) {
      out.push_back(candidate);
    }
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::error_code entry_ec;
    if (has_extension(entry, extension) && fs::is_regular_file(entry, entry_ec) && !entry_ec) out.push_back(entry);
  }
}
}  // namespace

std::vector<fs::path> ort_model_candidates() {
  std::vector<fs::path> out;
  auto hints = read_saved_local_model_hints();
  if (hints) {
    if (auto saved = saved_hint(hints->ort_model_path)) out.push_back(*saved);
  }
  std::vector<std::string> preferred;
  if (auto pair = first_non_empty_env_path("VESSA_ORT_MODEL_PATH", "ORT_MODEL_PATH")) {
    out.emplace_back(*pair);
    // The file name from the variable also leads the preferred names. If the variable says
    // /old/bge.onnx and that file is gone, a bge.onnx in a search folder is still chosen before
    // that folder's mini_hash_embed.onnx.
    if (auto name = utf8_file_name(*pair)) preferred.push_back(*name);
  }
  for (const char* name : {"mini_hash_embed.onnx", "all-MiniLM-L6-v2.onnx", "model.onnx"}) preferred.emplace_back(name);
  for (const auto& folder : kind_search_folders("ort-models")) folder_search(folder, "onnx", preferred, out);
  return out;
}

std::optional<fs::path> detect_ort_model_path() { return first_existing_file(ort_model_candidates()); }

// For /m/bge.onnx this gives /m/bge.tokenizer.json, /m/bge.onnx.tokenizer.json and
// /m/tokenizer.json, from the most specific name to the least. Nothing is checked on disk here.
std::vector<fs::path> ort_tokenizer_sibling_candidates(const fs::path& model) {
  auto parent = path_parent(model);
  if (!parent) return {};
  std::string stem = utf8_file_stem(model).value_or("model");
  std::string name = utf8_file_name(model).value_or("model.onnx");
  return {*parent / (stem + ".tokenizer.json"), *parent / (name + ".tokenizer.json"), *parent / "tokenizer.json"};
}

std::vector<fs::path> ort_tokenizer_candidates() {
  std::vector<fs::path> out;
  auto hints = read_saved_local_model_hints();
  std::optional<fs::path> saved_tokenizer, saved_model;
  if (hints) {
    saved_tokenizer = saved_hint(hints->ort_tokenizer_path);
    saved_model = saved_hint(hints->ort_model_path);
  }
  // A saved tokenizer replaces the guesses made from the saved model's folder. Those siblings are
  // added only when no tokenizer path was saved, even if the saved file no longer exists.
  if (saved_tokenizer) {
    out.push_back(*saved_tokenizer);
  } else if (saved_model) {
    for (auto& sibling : ort_tokenizer_sibling_candidates(*saved_model)) out.push_back(std::move(sibling));
  }
  std::vector<std::string> preferred;
  // The same rule holds for the environment: an explicit tokenizer variable suppresses the
  // siblings of the model variable. Otherwise the model's stem also becomes a preferred name, so
  // /m/bge.onnx makes bge.tokenizer.json the first name tried in each search folder.
  if (auto pair = first_non_empty_env_path("VESSA_ORT_TOKENIZER_PATH", "ORT_TOKENIZER_PATH")) {
    out.emplace_back(*pair);
  } else if (auto model_pair = first_non_empty_env_path("VESSA_ORT_MODEL_PATH", "ORT_MODEL_PATH")) {
    for (auto& sibling : ort_tokenizer_sibling_candidates(*model_pair)) out.push_back(std::move(sibling));
    if (auto stem = utf8_file_stem(*model_pair)) preferred.push_back(*stem + ".tokenizer.json");
  }
  for (const char* name : {"mini_hash_embed.tokenizer.json", "tokenizer.json"}) preferred.emplace_back(name);
  for (const auto& folder : kind_search_folders("ort-tokenizers")) folder_search(folder, "json", preferred, out);
  return out;
}

std::optional<fs::path> detect_ort_tokenizer_path() { return first_existing_file(ort_tokenizer_candidates()); }

// Scores the whole lower-cased path, so folder names count as well. For example,
// /r/bge/onnx/model.onnx gets 12 + 8 + 6 = 26, while /r/bge/onnx/model_quantized.onnx gets 8 + 6 -
// 2 = 12.
std::int32_t score_ort_model_candidate(const fs::path& path) {
  const std::string t = lower_text(path);
  std::int32_t score = 0;
  if (ends_with(t, "model.onnx")) score += 12;
  if (t.find("/onnx/") != std::string::npos) score += 8;
  for (const char* word : {"embedding", "minilm", "bge", "gte"}) {
    if (t.find(word) != std::string::npos) {
      score += 6;
      // Stopping at the first hit grants the bonus once, however many of the words the path
      // contains.
      break;
    }
  }
  if (t.find("quant") != std::string::npos) score -= 2;
  return score;
}

// The bonuses add up. With the model /m/bge.onnx, /m/bge.tokenizer.json scores 12 + 10 + 8 + 8 =
// 38, /m/tokenizer.json 12 + 8 = 20 and /m/tokenizer_config.json only 8 for its folder. Without a
// model, just the name rules apply.
std::int32_t score_ort_tokenizer_candidate(const fs::path& path, const std::optional<fs::path>& model) {
  const std::string t = lower_text(path);
  std::int32_t score = 0;
  if (ends_with(t, "tokenizer.json")) score += 12;
  if (ends_with(t, ".tokenizer.json")) score += 10;
  if (model) {
    if (same_parent(path, *model)) score += 8;
    if (auto stem = utf8_file_stem(*model)) {
      if (ends_with(t, text::to_lower(*stem + ".tokenizer.json"))) score += 8;
    }
  }
  return score;
}

std::vector<std::string> collect_model_sidecar_paths(const std::vector<HuggingFaceModelSibling>& siblings,
                                                     const fs::path& model) {
  auto name = utf8_file_name(model);
  if (!name) return {};
  // For onnx/model.onnx the prefix is "model.onnx_", so onnx/model.onnx_data is kept. A
  // model_quantized.onnx in that folder is not, and neither is a model.onnx_data in another
  // folder.
  const std::string prefix = *name + "_";
  const std::string model_text = model.native();
  std::vector<std::string> out;
  for (const auto& sibling : siblings) {
    if (sibling.rfilename == model_text) continue;
    fs::path r(sibling.rfilename);
    if (!same_parent(r, model)) continue;
    auto r_name = utf8_file_name(r);
    if (!r_name || r_name->rfind(prefix, 0) != 0) continue;
    out.push_back(sibling.rfilename);
  }
  return out;
}

void collect_directory_files(const fs::path& folder, unsigned depth, std::vector<fs::path>& out) {
  // The depth counts folder levels including the first: with 4, root/a/b/c/file is found but
  // root/a/b/c/d/file is not. Since directory checks follow links, this limit is also what ends
  // the recursion when a linked folder points back to one above it.
  if (depth == 0) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || ec) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code entry_ec;
    if (fs::is_regular_file(entry, entry_ec) && !entry_ec) {
      out.push_back(entry);
    } else if (std::error_code dir_ec; fs::is_directory(entry, dir_ec) && !dir_ec) {
      collect_directory_files(entry, depth - 1, out);
    }
  }
}

// ---- Compatibility rules.

core::Result<std::vector<std::string>> inspect_ort_model_inputs(const fs::path& model, const fs::path& runtime) {
  // The names are read by actually loading the model into a session, so the runtime library must
  // be usable and the call costs a full load. Any failing step is returned as an error, not as an
  // empty list.
  auto env = ort::ort_environment(runtime);
  if (!env) return core::fail(env.error());
  auto builder = ort::SessionBuilder::create(*env);
  if (!builder) return core::fail(builder.error());
  auto session = builder->load(model);
  if (!session) return core::fail(session.error());
  std::vector<std::string> names;
  for (const auto& input : session->inputs()) names.push_back(input.name);
  return names;
}

bool is_supported_ort_input_signature(const std::vector<std::string>& input_names) {
  static const std::vector<std::vector<std::string>> supported = {
      {"input"},
      {"input_ids", "attention_mask"},
      {"input_ids", "attention_mask", "token_type_ids"},
  };
  // The whole list must equal one of the three, in names and in order; an extra input such as
  // "position_ids" makes the signature unsupported.
  return std::find(supported.begin(), supported.end(), input_names) != supported.end();
}

// Judges by name alone, without opening the file. It accepts "bge.tokenizer.json" and turns down
// "tokenizer_config.json", which the scan lists as a candidate too.
bool is_runtime_compatible_tokenizer(const fs::path& path) { return ends_with(lower_text(path), "tokenizer.json"); }

std::optional<std::string> tokenizer_kind_of(const core::Json& tokenizer) {
  if (!tokenizer.is_object()) return std::nullopt;
  if (auto it = tokenizer.find("modelType"); it != tokenizer.end() && it->is_string()) return it->get<std::string>();
  if (auto it = tokenizer.find("model"); it != tokenizer.end() && it->is_object()) {
    if (auto type = it->find("type"); type != it->end() && type->is_string()) return type->get<std::string>();
  }
  return std::nullopt;
}

// ---- Asset inspection.

namespace {
std::optional<std::string> opt_path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return text::path_text(*path);
}
}  // namespace

core::OrderedJson to_json(const DesktopOrtAssetCheckResult& value) {
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = value.ok;
  out["modelPath"] = core::json::or_null(value.model_path);
  out["tokenizerPath"] = core::json::or_null(value.tokenizer_path);
  out["runtimePath"] = core::json::or_null(value.runtime_path);
  out["modelInputNames"] = core::OrderedJson(value.model_input_names);
  out["modelOutputShape"] = core::json::or_null(value.model_output_shape);
  out["tokenizerKind"] = core::json::or_null(value.tokenizer_kind);
  out["autoMatchedTokenizer"] = value.auto_matched_tokenizer;
  out["issues"] = core::OrderedJson(value.issues);
  out["message"] = value.message;
  return out;
}

// Problems with the assets are mostly collected as issues in a successful result, so that several
// can be shown at once. The call itself fails only when the runtime environment or session builder
// cannot be made, or when the tokenizer text does not parse as JSON.
core::Result<DesktopOrtAssetCheckResult> inspect_ort_assets_at(const OrtAssetLocations& found) {
  DesktopOrtAssetCheckResult result;
  result.auto_matched_tokenizer = found.auto_matched_tokenizer;
  result.model_path = opt_path_text(found.model);
  result.tokenizer_path = opt_path_text(found.tokenizer);
  result.runtime_path = opt_path_text(found.runtime);
  // Without a model there is nothing to load or match, so this one issue is reported and any
  // missing runtime or tokenizer is not mentioned.
  if (!found.model) {
    result.ok = false;
    result.issues = {"未检测到 ONNX 模型路径"};
    result.message = "当前未检测到 ONNX 模型。先保存模型路径，再执行预检查。";
    return result;
  }
  if (!found.runtime) result.issues.emplace_back("缺少 ONNX Runtime 动态库");
  if (!found.tokenizer) result.issues.emplace_back("缺少 tokenizer 资产");

  std::error_code ec;
  if (!fs::is_regular_file(*found.model, ec) || ec) {
    result.issues.emplace_back("无法读取 ONNX 模型文件");
  } else if (found.runtime) {
    auto env = ort::ort_environment(*found.runtime);
    if (!env) return core::fail(env.error());
    auto builder = ort::SessionBuilder::create(*env);
    if (!builder) return core::fail(builder.error());
    auto session = builder->load(*found.model);
    // A load failure is put down to the model file and becomes an issue, unlike the two steps
    // before it, which do not depend on the model and end the call.
    if (!session) {
      result.issues.emplace_back("模型不是可由 ONNX Runtime 加载的 ONNX 文件");
    } else {
      for (const auto& input : session->inputs()) result.model_input_names.push_back(input.name);
      if (!session->outputs().empty()) result.model_output_shape = ort::describe(session->outputs()[0].type);
    }
  }

  if (found.tokenizer) {
    auto content = core::files::read_file(*found.tokenizer);
    if (!content || !text::is_valid_utf8(*content)) {
      result.issues.emplace_back("无法读取 tokenizer 文件");
    } else {
      auto parsed = core::json::parse(*content);
      if (!parsed) return core::fail(parsed.error());
      result.tokenizer_kind = tokenizer_kind_of(*parsed);
    }
  }

  // The names stay empty when the model was not loaded. That case already has its own issue above,
  // so skipping the check avoids a second, misleading one about the signature.
  if (!result.model_input_names.empty() && !is_supported_ort_input_signature(result.model_input_names)) {
    std::string joined;
    for (std::size_t i = 0; i < result.model_input_names.size(); ++i) {
      joined += (i ? ", " : "") + result.model_input_names[i];
    }
    result.issues.push_back("当前模型输入签名暂未适配：" + joined);
  }

  // Must come after every check, since success means exactly that no issue was added. The message
  // carries the count, for example 2 when both the runtime and the tokenizer are missing.
  result.ok = result.issues.empty();
  result.message = result.ok ? "预检查通过。当前 ORT 资产可直接进入本地探测与索引重建。"
                             : "预检查发现 " + std::to_string(result.issues.size()) + " 个问题。先修复后再执行探测。";
  return result;
}

core::Result<DesktopOrtAssetCheckResult> desktop_inspect_ort_assets() {
  OrtAssetLocations found;
  auto hints = read_saved_local_model_hints();
  // Depends only on the saved settings: true when they cannot be read or hold no tokenizer path,
  // whichever file the finder then returns.
  found.auto_matched_tokenizer = !hints || !saved_hint(hints->ort_tokenizer_path);
  found.model = detect_ort_model_path();
  found.tokenizer = detect_ort_tokenizer_path();
  found.runtime = detect_ort_runtime_dylib_path();
  return inspect_ort_assets_at(found);
}

// ---- Repository scan.

core::OrderedJson to_json(const DesktopOrtRepositoryScanResult& value) {
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = value.ok;
  out["compatibility"] = value.compatibility;
  out["rootPath"] = value.root_path;
  out["modelCandidates"] = core::OrderedJson(value.model_candidates);
  out["tokenizerCandidates"] = core::OrderedJson(value.tokenizer_candidates);
  out["selectedModelPath"] = core::json::or_null(value.selected_model_path);
  out["selectedTokenizerPath"] = core::json::or_null(value.selected_tokenizer_path);
  out["message"] = value.message;
  return out;
}

namespace {
// Sorts by descending score. Each score is computed once, and std::move in the call is only a
// cast, so the item is still intact while it is being scored. The stable sort keeps items with
// equal scores in the order in which the directory walk found them.
template <class T, class Score>
void rank(std::vector<T>& items, Score score) {
  std::vector<std::pair<std::int32_t, T>> scored;
  for (auto& item : items) scored.emplace_back(score(item), std::move(item));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  items.clear();
  for (auto& [s, item] : scored) items.push_back(std::move(item));
}
}  // namespace

core::Result<DesktopOrtRepositoryScanResult> scan_ort_repository_with(const fs::path& root,
                                                                      const std::optional<fs::path>& runtime) {
  DesktopOrtRepositoryScanResult result;
  result.root_path = text::path_text(root);
  std::error_code ec;
  // A missing folder, a file or an empty path is an ordinary "empty" answer with a message for the
  // user, not an error.
  if (root.empty() || !fs::is_directory(root, ec) || ec) {
    result.compatibility = "empty";
    result.message = "请输入一个存在的模型目录。";
    return result;
  }
  std::vector<fs::path> files;
  collect_directory_files(root, 4, files);

  std::vector<fs::path> models, tokenizers;
  for (const auto& file : files) {
    if (has_extension(file, "onnx")) models.push_back(file);
    if (has_extension(file, "json")) {
      auto lower = lower_text(file);
      // tokenizer_config.json files are gathered so that the user sees them among the candidates,
      // but the selection below never picks one.
      if (ends_with(lower, "tokenizer.json") || ends_with(lower, "tokenizer_config.json")) tokenizers.push_back(file);
    }
  }
  rank(models, [](const fs::path& p) { return score_ort_model_candidate(p); });
  std::optional<fs::path> selected_model;
  if (!models.empty()) selected_model = models.front();
  // Models have to be ranked before this point, because the tokenizer scores depend on the folder
  // and stem of the selected model.
  rank(tokenizers, [&](const fs::path& p) { return score_ort_tokenizer_candidate(p, selected_model); });
  std::optional<fs::path> selected_tokenizer;
  for (const auto& candidate : tokenizers) {
    if (is_runtime_compatible_tokenizer(candidate)) {
      selected_tokenizer = candidate;
      break;
    }
  }
  for (const auto& m : models) result.model_candidates.push_back(text::path_text(m));
  for (const auto& t : tokenizers) result.tokenizer_candidates.push_back(text::path_text(t));
  result.selected_model_path = opt_path_text(selected_model);
  result.selected_tokenizer_path = opt_path_text(selected_tokenizer);

  if (!selected_model) {
    result.compatibility = "empty";
    result.message = "目录里没有找到 ONNX 模型。";
    return result;
  }
  std::vector<std::string> inputs;
  std::error_code model_ec;
  // Only the top-ranked model is opened. If it fails to load, the whole scan returns that error
  // and no lower-ranked model is tried.
  if (runtime && fs::is_regular_file(*selected_model, model_ec) && !model_ec) {
    auto names = inspect_ort_model_inputs(*selected_model, *runtime);
    if (!names) return core::fail(names.error());
    inputs = std::move(*names);
  }
  // Empty inputs count as unsupported, which includes the case where no runtime was found to read
  // them with. This test precedes the tokenizer test, so a folder failing both is reported as
  // "unsupported" rather than "needs-tokenizer".
  if (inputs.empty() || !is_supported_ort_input_signature(inputs)) {
    result.compatibility = "unsupported";
    result.message = "目录里找到了 ONNX 模型，但输入签名暂不兼容当前桌面 ORT lane。";
  } else if (!selected_tokenizer) {
    result.compatibility = "needs-tokenizer";
    result.message = "目录里找到了兼容模型，但缺少 tokenizer.json。";
  } else {
    result.ok = true;
    result.compatibility = "ready";
    result.message = "目录扫描完成，已挑出一组可直接导入的模型与 tokenizer。";
  }
  return result;
}

core::Result<DesktopOrtRepositoryScanResult> scan_ort_repository_impl(const fs::path& root) {
  return scan_ort_repository_with(root, detect_ort_runtime_dylib_path());
}

core::Result<DesktopOrtRepositoryScanResult> desktop_scan_ort_repository(std::string_view root_path) {
  // Surrounding whitespace is removed first, so blank input becomes an empty path and gets the
  // "empty" answer.
  return scan_ort_repository_impl(fs::path(std::string(text::trim(root_path))));
}

}  // namespace vessa::desktop_shell
