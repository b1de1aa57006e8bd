// Finders, ranking rules and compatibility rules of the local model assets.
#include "desktop_shell/base/model_assets.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "desktop_shell/model_assets_fixture.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell {
namespace {
namespace fs = std::filesystem;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Every variable the finders read, cleared, with HOME on a fresh folder and the working folder there.
class AssetFinders : public ::testing::Test {
 protected:
  AssetFinders()
      : env_({{"HOME", home_.path().string()},
              {"XDG_DATA_HOME", std::nullopt},
              {"VESSA_ORT_DYLIB_PATH", std::nullopt},
              {"ORT_DYLIB_PATH", std::nullopt},
              {"VESSA_SQLITE_VEC_PATH", std::nullopt},
              {"SQLITE_VEC_PATH", std::nullopt},
              {"VESSA_ORT_MODEL_PATH", std::nullopt},
              {"ORT_MODEL_PATH", std::nullopt},
              {"VESSA_ORT_TOKENIZER_PATH", std::nullopt},
              {"ORT_TOKENIZER_PATH", std::nullopt}}),
        cwd_(work_.path()) {}

  fs::path data() const { return home_.path() / "Library" / "Application Support" / "vessamark"; }
  // Returns the path so that it can be compared with a finder's result. The one-letter content is
  // enough because the finders look for files and do not judge whether they are real libraries or
  // models.
  fs::path file(const fs::path& path, const std::string& content = "x") const {
    write_text(path, content);
    return path;
  }
  // Starts from a default state and rewrites the whole settings file, so hints from an earlier
  // call are gone and a nullopt argument means no hint.
  void save_hints(const std::optional<std::string>& model, const std::optional<std::string>& tokenizer,
                  const std::optional<std::string>& sqlite_vec = std::nullopt) {
    auto state = default_shell_state();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(state) << state.error();
    state->ai_providers.local.ort_model_path = model;
    state->ai_providers.local.ort_tokenizer_path = tokenizer;
    state->ai_providers.local.sqlite_vec_path = sqlite_vec;
    write_text(data() / "desktop-shell.json", core::json::write_pretty(to_json(*state)));
    // Reads the hints back, so a test that expects a hint to be passed over cannot succeed merely
    // because the settings were unreadable.
    ASSERT_TRUE(read_saved_local_model_hints());
  }

  // The order of these members matters: env_ and cwd_ are built from the two folders, and
  // destruction in reverse leaves the working folder and restores the variables before the folders
  // go.
  TempDir home_;
  TempDir work_;
  ScopedEnv env_;
  ScopedCwd cwd_;
};

TEST_F(AssetFinders, EnvironmentPairsTrimAndSkipBlankValues) {
  struct Case {
    std::optional<std::string> product, generic, expected;
  };
  // The first case trims the product value and ignores the generic one. A product value of blanks
  // counts as unset and falls through to the generic one, and an empty generic value gives no
  // path.
  const Case cases[] = {
      {"  /a/model.onnx ", "/b", "/a/model.onnx"},
      {" \t ", "/b/model.onnx", "/b/model.onnx"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv scoped({{"VESSA_ORT_MODEL_PATH", c.product}, {"ORT_MODEL_PATH", c.generic}});
    EXPECT_EQ(first_non_empty_env_path("VESSA_ORT_MODEL_PATH", "ORT_MODEL_PATH"), c.expected);
  }
}

TEST_F(AssetFinders, FirstExistingFilePassesOverFoldersAndBrokenLinksButKeepsLinkPaths) {
  auto target = file(work_ / "real.so");
  fs::create_symlink(target, work_ / "link.so");
  fs::create_symlink(work_ / "gone.so", work_ / "broken.so");
  fs::create_directories(work_ / "folder.so");
  // The missing file, the folder and the dangling link are passed over. The good link comes back
  // under its own name, not as real.so, and wins over the later target because the list order
  // decides.
  EXPECT_EQ(first_existing_file({work_ / "missing.so", work_ / "folder.so", work_ / "broken.so", work_ / "link.so",
                                 target}),
            work_ / "link.so");
  EXPECT_EQ(first_existing_file({work_ / "folder.so"}), std::nullopt);
}

TEST_F(AssetFinders, RuntimeFinderPrefersVariablesThenDataFolderThenTheExecutableFolder) {
  // With nothing set, the copy the build puts beside the executable is found.
  auto beside = detect_ort_runtime_dylib_path();
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, *executable_folder() / "ort-runtime" / "libonnxruntime.so.1");

  // From here each step adds a file of higher rank and leaves the lower ones in place, so every
  // result proves precedence and not mere presence.
  auto in_data = file(data() / "ort-runtime" / "libonnxruntime.so.1");
  EXPECT_EQ(detect_ort_runtime_dylib_path(), in_data);
  auto in_resources = file(data() / "resources" / "ort-runtime" / "libonnxruntime.so.1");
  EXPECT_EQ(detect_ort_runtime_dylib_path(), in_resources);

  auto generic = file(work_ / "generic.so");
  auto product = file(work_ / "product.so");
  // Both variables name existing files, so this shows the product one winning, with its
  // surrounding blanks trimmed.
  ScopedEnv both({{"VESSA_ORT_DYLIB_PATH", " " + product.string() + " "}, {"ORT_DYLIB_PATH", generic.string()}});
  EXPECT_EQ(detect_ort_runtime_dylib_path(), product);
  // A product variable naming a missing file leaves the generic one a candidate.
  ScopedEnv missing({{"VESSA_ORT_DYLIB_PATH", (work_ / "none.so").string()}});
  EXPECT_EQ(detect_ort_runtime_dylib_path(), generic);
}

TEST_F(AssetFinders, RuntimeFinderWithoutDataFolderStillTriesWorkingFolder) {
  // Without HOME there is no data folder to search. The copy beside the executable is still there,
  // so finding the cached file also shows that the working folder is tried earlier.
  ScopedEnv no_home({{"HOME", std::nullopt}});
  auto cached = file(work_ / ".codex-cache" / "py" / "onnxruntime" / "capi" / "libonnxruntime.so.1");
  EXPECT_EQ(detect_ort_runtime_dylib_path(), cached);
}

TEST_F(AssetFinders, SqliteVecNamesAndFoldersKeepTheirOrder) {
  // Nothing but the build's copy beside the executable.
  EXPECT_EQ(detect_sqlite_vec_path(), *executable_folder() / "sqlite-extensions" / "vec0.so");

  // This file stays in the folder throughout, yet sqlite-vec.so and then the bare sqlite-vec are
  // chosen, so the outcome does not depend on which file was created first.
  file(data() / "extensions" / "vec0.dylib");
  auto so = file(data() / "extensions" / "sqlite-vec.so");
  EXPECT_EQ(detect_sqlite_vec_path(), so);
  auto bare = file(data() / "extensions" / "sqlite-vec");
  EXPECT_EQ(detect_sqlite_vec_path(), bare);
  // The data folder itself comes before its sub-folders.
  auto top = file(data() / "sqlite_vec.bundle");
  EXPECT_EQ(detect_sqlite_vec_path(), top);

  auto generic = file(work_ / "generic-vec.so");
  // Even the generic variable outranks everything placed in the data folder above.
  ScopedEnv env({{"SQLITE_VEC_PATH", generic.string()}});
  EXPECT_EQ(detect_sqlite_vec_path(), generic);
}

TEST_F(AssetFinders, SqliteVecSavedHintIsUsedAsSaved) {
  auto saved = file(work_ / "saved-vec.so");
  auto from_env = file(work_ / "env-vec.so");
  // The variable names an existing file as well, so the saved hint wins by rank and not for lack
  // of an alternative.
  ScopedEnv env({{"VESSA_SQLITE_VEC_PATH", from_env.string()}});
  save_hints(std::nullopt, std::nullopt, saved.string());
  EXPECT_EQ(detect_sqlite_vec_path(), saved);
  // Surrounding blanks are kept, so no such file exists and the variable wins.
  save_hints(std::nullopt, std::nullopt, " " + saved.string());
  EXPECT_EQ(detect_sqlite_vec_path(), from_env);
}

TEST_F(AssetFinders, ModelFinderPrecedence) {
  auto saved = file(work_ / "saved.onnx");
  auto from_env = file(work_ / "env.onnx");
  ScopedEnv env({{"VESSA_ORT_MODEL_PATH", from_env.string()}});
  save_hints(saved.string(), std::nullopt);
  EXPECT_EQ(detect_ort_model_path(), saved);
  // A leading blank turns the absolute path into a relative one that does not exist. The hint is
  // not trimmed, unlike the variables, so the search moves on to the variable.
  save_hints(" " + saved.string(), std::nullopt);
  EXPECT_EQ(detect_ort_model_path(), from_env);
}

TEST_F(AssetFinders, ModelVariableLendsItsNameToTheFolderSearch) {
  auto folder = data() / "resources" / "ort-models";
  file(folder / "model.onnx");
  auto custom = file(folder / "custom.onnx");
  {
    // The variable points into the working folder, where no such file exists. Only its file name
    // is carried into the model folder, and there it beats the built-in name model.onnx.
    ScopedEnv env({{"VESSA_ORT_MODEL_PATH", (work_ / "custom.onnx").string()}});
    EXPECT_EQ(detect_ort_model_path(), custom);
  }
  {
    // A name with another extension is never taken from a folder; the built-in names follow.
    file(folder / "custom.bin");
    // With custom.onnx gone, custom.bin is the only file bearing the variable's name, so falling
    // back to model.onnx shows that it was refused for its extension.
    fs::remove(custom);
    ScopedEnv env({{"VESSA_ORT_MODEL_PATH", (work_ / "custom.bin").string()}});
    EXPECT_EQ(detect_ort_model_path(), folder / "model.onnx");
  }
}

TEST_F(AssetFinders, ModelListingTakesOnlyTheExactExtension) {
  auto folder = data() / "ort-models";
  // The upper-case extension is not matched, so a folder holding only this file yields nothing.
  file(folder / "other.ONNX");
  EXPECT_EQ(detect_ort_model_path(), std::nullopt);
  auto picked = file(folder / "picked.onnx");
  EXPECT_EQ(detect_ort_model_path(), picked);
}

TEST_F(AssetFinders, TokenizerFinderFollowsSavedPathsThenPairs) {
  auto m = work_ / "m";
  auto beside = file(m / "tokenizer.json");
  // A saved tokenizer path (even a missing one) keeps the saved model's siblings out.
  save_hints((m / "bge.onnx").string(), (work_ / "missing.tokenizer.json").string());
  EXPECT_EQ(detect_ort_tokenizer_path(), std::nullopt);
  // bge.onnx is never created: the sibling search needs only the saved model's path, not the file
  // itself.
  save_hints((m / "bge.onnx").string(), std::nullopt);
  EXPECT_EQ(detect_ort_tokenizer_path(), beside);
  // Saved hints come first, so they are removed before the variables are tested.
  fs::remove(data() / "desktop-shell.json");

  ScopedEnv model({{"VESSA_ORT_MODEL_PATH", (m / "bge.onnx").string()}});
  auto candidates = ort_tokenizer_candidates();
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], m / "bge.tokenizer.json");
  EXPECT_EQ(candidates[1], m / "bge.onnx.tokenizer.json");
  EXPECT_EQ(candidates[2], m / "tokenizer.json");
  EXPECT_EQ(detect_ort_tokenizer_path(), beside);
  // The model's stem names the first file tried in each search folder.
  file(data() / "ort-tokenizers" / "tokenizer.json");
  // tokenizer.json already lies in the same folder, so this result shows that the name built from
  // the stem is tried before the plain one.
  auto stem_named = file(data() / "ort-tokenizers" / "bge.tokenizer.json");
  // The file beside the model would otherwise win again.
  fs::remove(beside);
  EXPECT_EQ(detect_ort_tokenizer_path(), stem_named);

  // With a tokenizer variable the model pair is not consulted at all.
  file(beside);
  ScopedEnv tokenizer({{"VESSA_ORT_TOKENIZER_PATH", (work_ / "absent.json").string()}});
  // bge.tokenizer.json is still in this folder and the model's sibling is back, yet neither is
  // taken: the variable's own file is missing, and what remains is the plain name in the search
  // folder.
  EXPECT_EQ(detect_ort_tokenizer_path(), data() / "ort-tokenizers" / "tokenizer.json");
}

TEST(ModelAssetRules, SiblingCandidates) {
  EXPECT_EQ(ort_tokenizer_sibling_candidates("/m/bge-small.onnx"),
            (std::vector<fs::path>{"/m/bge-small.tokenizer.json", "/m/bge-small.onnx.tokenizer.json",
                                   "/m/tokenizer.json"}));
  // A bare name has an empty parent, so its sibling is a plain relative name.
  EXPECT_EQ(ort_tokenizer_sibling_candidates("bare.onnx")[2], fs::path("tokenizer.json"));
  // A root or an empty path has no file name to derive siblings from.
  EXPECT_TRUE(ort_tokenizer_sibling_candidates("/").empty());
  EXPECT_TRUE(ort_tokenizer_sibling_candidates("").empty());
}

TEST(ModelAssetRules, Scores) {
  struct Case {
    const char* path;
    int score;
  };
  // Higher is better. The plain model.onnx scores 20 and its quantized neighbour 6, so the full
  // model is preferred; bge-small in the path lifts 20 to 26. The last case repeats the first in
  // other letter case and must score the same.
  for (const auto& c : {Case{"/r/onnx/model.onnx", 20}, Case{"/r/onnx/model_quantized.onnx", 6},
                        Case{"/r/all-MiniLM-L6-v2.onnx", 6}, Case{"/r/bge-small/onnx/model.onnx", 26},
                        Case{"/r/model_int8_quant.onnx", -2}, Case{"/R/ONNX/Model.ONNX", 20}}) {
    EXPECT_EQ(score_ort_model_candidate(c.path), c.score) << c.path;
  }
  const fs::path m = "/r/onnx/model.onnx";
  struct TokCase {
    const char* path;
    int with_model, without;
  };
  // Sharing the model's folder is worth 8: tokenizer.json rises from 12 to 20 and
  // special_tokens_map.json from 0 to 8. A file that also carries the model's stem gains 16, from
  // 22 to 38.
  for (const auto& c : {TokCase{"/r/tokenizer.json", 12, 12}, TokCase{"/r/onnx/tokenizer.json", 20, 12},
                        TokCase{"/r/onnx/model.tokenizer.json", 38, 22}, TokCase{"/r/tokenizer_config.json", 0, 0},
                        TokCase{"/r/onnx/special_tokens_map.json", 8, 0}}) {
    EXPECT_EQ(score_ort_tokenizer_candidate(c.path, m), c.with_model) << c.path;
    EXPECT_EQ(score_ort_tokenizer_candidate(c.path, std::nullopt), c.without) << c.path;
  }
  // Repository names without a folder share the (empty) parent.
  EXPECT_EQ(score_ort_tokenizer_candidate("tokenizer.json", fs::path("model.onnx")), 20);
  // Here the parents differ, empty against onnx, so the 8 points for a shared folder are missing.
  EXPECT_EQ(score_ort_tokenizer_candidate("tokenizer.json", fs::path("onnx/model.onnx")), 12);
}

TEST(ModelAssetRules, SidecarsAreTheModelsOwnDataFiles) {
  std::vector<HuggingFaceModelSibling> listing;
  for (const char* name : {"onnx/model.onnx", "onnx/model.onnx_data", "onnx/model.onnx_data_1", "model.onnx_data",
                           "onnx/model_quantized.onnx", "onnx/model.onnx.data"}) {
    listing.push_back({name});
  }
  // A sidecar's path starts with the model's full path followed by _data. That keeps out the
  // root's model.onnx_data, which belongs to another model, and model.onnx.data, which has a dot
  // in that place.
  EXPECT_EQ(collect_model_sidecar_paths(listing, "onnx/model.onnx"),
            (std::vector<std::string>{"onnx/model.onnx_data", "onnx/model.onnx_data_1"}));
  EXPECT_EQ(collect_model_sidecar_paths(listing, "model.onnx"), (std::vector<std::string>{"model.onnx_data"}));
  // A model path that is not valid UTF-8 gives an empty list instead of an error.
  EXPECT_TRUE(collect_model_sidecar_paths(listing, fs::path("onnx/\xff.onnx")).empty());
}

TEST(ModelAssetRules, DirectoryWalkIsBoundedByDepth) {
  TempDir root;
  write_text(root / "top.txt", "x");
  write_text(root / "a/b/c/three.onnx", "x");
  write_text(root / "a/b/c/d/four.onnx", "x");
  auto walk = [&](const fs::path& from, unsigned depth) {
    std::vector<fs::path> out;
    collect_directory_files(from, depth, out);
    // Directory iteration has no defined order, so the result is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(walk(root.path(), 0).empty());
  EXPECT_EQ(walk(root.path(), 1), std::vector<fs::path>{root / "top.txt"});
  // Depth 1 covers the root's own files and each folder below costs one more. three.onnx lies
  // three folders down and needs 4; four.onnx would need 5 and is left out.
  EXPECT_EQ(walk(root.path(), 4), (std::vector<fs::path>{root / "a/b/c/three.onnx", root / "top.txt"}));
  // Starting from a file instead of a folder adds nothing.
  EXPECT_TRUE(walk(root / "top.txt", 4).empty());
}

TEST(ModelAssetRules, InputSignatures) {
  using Names = std::vector<std::string>;
  struct Case {
    Names names;
    bool supported;
  };
  // Names, letter case and order must all match: swapping two accepted names is enough for a
  // refusal, as is an empty list.
  const Case cases[] = {
      {{"input"}, true},
      {{"Input"}, false},
      {{"input_ids", "attention_mask"}, true},
      {{"attention_mask", "input_ids"}, false},
      {{"input_ids"}, false},
      {{"input_ids", "attention_mask", "token_type_ids"}, true},
      {{"input_ids", "token_type_ids", "attention_mask"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_supported_ort_input_signature(c.names), c.supported) << c.names.size();
}

TEST(ModelAssetRules, RuntimeCompatibleTokenizerIsJudgedByName) {
  // None of these files exist, so only the name can decide. It must end in tokenizer.json,
  // whatever the letter case and whatever stands before it.
  for (const char* ok : {"/t/tokenizer.json", "/t/TOKENIZER.JSON", "/t/bge.tokenizer.json", "/t/mytokenizer.json"}) {
    EXPECT_TRUE(is_runtime_compatible_tokenizer(ok)) << ok;
  }
  for (const char* no : {"/t/tokenizer_config.json", "/t/vocab.txt", "/t/tokenizer.json.bak"}) {
    EXPECT_FALSE(is_runtime_compatible_tokenizer(no)) << no;
  }
}

TEST(ModelAssetRules, TokenizerKind) {
  // The parse result is dereferenced unchecked, so each text passed here must be valid JSON.
  auto kind = [](const char* text) { return tokenizer_kind_of(*core::json::parse(text)); };
  EXPECT_EQ(kind(R"({"model":{"type":"WordPiece"}})"), "WordPiece");
  // A modelType string takes precedence over model.type. In the next case modelType is a number,
  // so it is ignored and the inner type is used.
  EXPECT_EQ(kind(R"({"modelType":"token-mean-pool-v1","model":{"type":"WordPiece"}})"), "token-mean-pool-v1");
  EXPECT_EQ(kind(R"({"modelType":3,"model":{"type":"BPE"}})"), "BPE");
  EXPECT_EQ(kind(R"({"model":"WordPiece"})"), std::nullopt);
  EXPECT_EQ(kind("[1]"), std::nullopt);
}

TEST(ModelHubRules, RepositorySlugs) {
  struct Case {
    const char* id;
    const char* slug;
  };
  // The results fit replacing each unaccepted character with a dash, halving double dashes in a
  // single pass and trimming the ends: a///b becomes a---b and then a--b, while /// is trimmed
  // away to nothing.
  for (const auto& c : {Case{"sentence-transformers/all-MiniLM-L6-v2", "sentence-transformers-all-MiniLM-L6-v2"},
                        Case{"a//b", "a-b"}, Case{"a///b", "a--b"}, Case{"/owner/", "owner"},
                        Case{"Ünï/x", "n-x"}, Case{"..", ".."}, Case{"///", ""}}) {
    EXPECT_EQ(sanitize_repository_slug(c.id), c.slug) << c.id;
  }
}

TEST(ModelHubRules, AddressesEncodeSegmentsAndDropDotSegments) {
  EXPECT_EQ(build_huggingface_api_url("https://hub.test", "owner/name"), "https://hub.test/api/models/owner/name");
  // The empty segment between the two slashes is dropped.
  EXPECT_EQ(build_huggingface_resolve_url("https://hub.test", "owner//name", "onnx/model.onnx"),
            "https://hub.test/owner/name/resolve/main/onnx/model.onnx");
  // The leading .. is removed without climbing, so resolve/main stays in the address, as does the
  // base's own path. The blank, percent and question mark are encoded so that they remain part of
  // the file name.
  EXPECT_EQ(build_huggingface_resolve_url("http://127.0.0.1:9/base", "o/n", "../x y/%?.onnx"),
            "http://127.0.0.1:9/base/o/n/resolve/main/x%20y/%25%3F.onnx");
  // A segment made only of a blank is dropped like an empty one.
  EXPECT_EQ(build_huggingface_resolve_url("https://hub.test", "o/ /n", "./a.onnx"),
            "https://hub.test/o/n/resolve/main/a.onnx");
  // A backslash would act as "/" on the server; tabs and line breaks vanish, so ".\n." is dropped like "..".
  EXPECT_EQ(build_huggingface_resolve_url("https://hub.test", "o/n", "..\\x.onnx"),
            "https://hub.test/o/n/resolve/main/..%5Cx.onnx");
  EXPECT_EQ(build_huggingface_resolve_url("https://hub.test", "o/n", "d/.\n./e\tf.onnx"),
            "https://hub.test/o/n/resolve/main/d/ef.onnx");
  // A mailto address has no path to which segments could be added, so building fails with a
  // message of its own for each kind of address.
  auto cannot = build_huggingface_resolve_url("mailto:someone", "o/n", "a");
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error(), "无法生成 Hugging Face 下载路径");
  auto api_cannot = build_huggingface_api_url("mailto:someone", "o/n");
  ASSERT_FALSE(api_cannot);
  EXPECT_EQ(api_cannot.error(), "无法生成 Hugging Face API 路径");
  EXPECT_FALSE(build_huggingface_api_url("not a url", "o/n"));
}

TEST(ModelHubRules, ListingForm) {
  auto listed = parse_huggingface_listing(R"({"id":"x","siblings":[{"rfilename":"a.onnx","size":3}]})");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].rfilename, "a.onnx");
  // A missing siblings field means an empty listing, whereas the cases below, where it has the
  // wrong type or an entry lacks a string rfilename, are errors. Extra fields such as id and size
  // are ignored.
  auto none = parse_huggingface_listing(R"({"id":"x"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* bad : {R"({"siblings":{}})", R"({"siblings":[{"size":1}]})", R"({"siblings":[{"rfilename":1}]})",
                          R"({"siblings":[]} x)", "[]"}) {
    auto result = parse_huggingface_listing(bad);
    EXPECT_FALSE(result) << bad;
    // The error may be read only when there is one; an unexpected success has already been
    // reported above.
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
  }
  EXPECT_EQ(parse_huggingface_listing(R"({"siblings":[{"size":1}]})").error(), "missing field `rfilename`");
}

}  // namespace
}  // namespace vessa::desktop_shell
