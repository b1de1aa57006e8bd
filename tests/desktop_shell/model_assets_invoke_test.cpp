// The asset commands through the program's own dispatcher (tools/vessa-invoke), in a child process
// with its own HOME, working folder and asset variables.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "desktop_shell/model_assets_fixture.hpp"

namespace vessa::desktop_shell {
namespace {
namespace fs = std::filesystem;
using test::model;
using test::read_text;
using test::TempDir;
using test::write_text;

// Stays at exit code -1 with empty output when the program could not be run. When the output is
// not JSON, only json keeps its default.
struct Invoked {
  int exit_code = -1;
  std::string out;
  core::Json json;
};

class InvokeAssets : public ::testing::Test {
 protected:
  // The dispatcher in a folder of its own: nothing lies beside it, so no runtime is found there.
  fs::path lone_invoke() {
    auto copy = bin_ / "vessa-invoke";
    // copy_file without options fails on an existing target, so this check lets one test ask for
    // the copy repeatedly.
    if (!fs::exists(copy)) fs::copy_file(fs::path(VESSA_BINARY_DIR) / "vessa-invoke", copy);
    return copy;
  }
  fs::path built_invoke() const { return fs::path(VESSA_BINARY_DIR) / "vessa-invoke"; }

  // Runs one command to its end and parses what it printed. The expectations here do not stop the
  // test, so a failed run still returns an Invoked that the caller's own checks can report on.
  Invoked invoke(const fs::path& program, const std::string& command, const std::string& args = "{}") {
    core::process::Options options;
    options.cwd = work_.path();
    options.set_env = env_;
    // HOME is added to the copy held in options, so env_ stays as the test left it between calls.
    options.set_env.emplace_back("HOME", home_.path().string());
    options.timeout = std::chrono::seconds(60);
    auto run = core::process::run({program.string(), command, args}, options);
    EXPECT_TRUE(run) << run.error();
    Invoked out;
    if (!run) return out;
    out.exit_code = run->exit_code;
    out.out = std::string(run->out);
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    // Failed commands are parsed too: they are expected to print their error as a JSON string,
    // which the rejection tests read from json.
    auto parsed = core::json::parse(out.out);
    EXPECT_TRUE(parsed) << out.out << run->err;
    if (parsed) out.json = *parsed;
    return out;
  }
  // Overwrites an existing entry in place, so a name that starts blank in env_ does not end up in
  // the list twice with different values.
  void set(const std::string& name, const std::string& value) {
    for (auto& entry : env_) {
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    }
    env_.emplace_back(name, value);
  }

  // GoogleTest builds a new fixture object for each test, so these folders start empty every time.
  TempDir home_, work_, bin_;
  // Blank values count as unset for every asset variable.
  std::vector<std::pair<std::string, std::string>> env_{
      {"VESSA_ORT_DYLIB_PATH", ""},     {"ORT_DYLIB_PATH", ""},     {"VESSA_ORT_MODEL_PATH", ""},
      {"ORT_MODEL_PATH", ""},           {"VESSA_ORT_TOKENIZER_PATH", ""}, {"ORT_TOKENIZER_PATH", ""},
      {"VESSA_SQLITE_VEC_PATH", ""},    {"SQLITE_VEC_PATH", ""},    {"XDG_DATA_HOME", ""}};
};

// Missing assets are an answer and not a failure, hence exit code 0 with ok false. The whole text
// is compared, which also fixes key order and explicit nulls. Without a model only that one issue
// is listed, although tokenizer and runtime are null as well.
TEST_F(InvokeAssets, NothingInstalled) {
  auto result = invoke(lone_invoke(), "desktop_inspect_ort_assets");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            R"({"ok":false,"modelPath":null,"tokenizerPath":null,"runtimePath":null,"modelInputNames":[],)"
            R"("modelOutputShape":null,"tokenizerKind":null,"autoMatchedTokenizer":true,)"
            R"("issues":["未检测到 ONNX 模型路径"],"message":"当前未检测到 ONNX 模型。先保存模型路径，再执行预检查。"})");
}

TEST_F(InvokeAssets, TokenizerMissingReportsTheModelsRealInputs) {
  set("VESSA_ORT_MODEL_PATH", model("token2.onnx").string());
  auto result = invoke(built_invoke(), "desktop_inspect_ort_assets");
  EXPECT_EQ(result.exit_code, 0);
  const std::string runtime = (fs::path(VESSA_BINARY_DIR) / "ort-runtime" / "libonnxruntime.so.1").string();
  // The two dimensions of -1 are the ones with symbols, batch and sequence; the fixed 8 has None.
  // Reading inputs and shape takes only the runtime and the model, so they are filled in even
  // without a tokenizer.
  EXPECT_EQ(result.out,
            R"({"ok":false,"modelPath":")" + model("token2.onnx").string() + R"(","tokenizerPath":null,"runtimePath":")" +
                runtime +
                R"(","modelInputNames":["input_ids","attention_mask"],"modelOutputShape":"Tensor { ty: Float32, )"
                R"(shape: [-1, -1, 8], dimension_symbols: [Some(\"batch\"), Some(\"sequence\"), None] }",)"
                R"("tokenizerKind":null,"autoMatchedTokenizer":true,"issues":["缺少 tokenizer 资产"],)"
                R"("message":"预检查发现 1 个问题。先修复后再执行探测。"})");
}

TEST_F(InvokeAssets, IssueCases) {
  auto tokenizer = work_ / "t" / "tokenizer.json";
  // A modelType string alone is enough to give the file a kind, and that kind is expected in every
  // case below, even where the model cannot be loaded.
  write_text(tokenizer, R"({"modelType":"token-mean-pool-v1"})");
  set("VESSA_ORT_TOKENIZER_PATH", tokenizer.string());
  struct Case {
    const char* name;
    const char* model;
    bool lone;
    std::vector<std::string> issues;
    std::vector<std::string> inputs;
  };
  // Each failing case breaks one thing, so exactly one issue is expected. Input names appear once
  // the model has loaded: the unsupported signature still lists its three, while a missing runtime
  // or an unreadable model leaves the list empty.
  const Case cases[] = {
      {"runtime missing", "token2.onnx", true, {"缺少 ONNX Runtime 动态库"}, {}},
      {"not a model", "not-a-model.onnx", false, {"模型不是可由 ONNX Runtime 加载的 ONNX 文件"}, {}},
      {"unsupported signature", "odd3.onnx", false,
       {"当前模型输入签名暂未适配：input_ids, attention_mask, position_ids"},
       {"input_ids", "attention_mask", "position_ids"}},
      {"ready", "token3.onnx", false, {}, {"input_ids", "attention_mask", "token_type_ids"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back after the call, so each case starts from the environment that holds only the
    // tokenizer setting.
    auto saved = env_;
    set("VESSA_ORT_MODEL_PATH", model(c.model).string());
    auto result = invoke(c.lone ? lone_invoke() : built_invoke(), "desktop_inspect_ort_assets");
    env_ = saved;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.json["issues"], core::Json(c.issues));
    EXPECT_EQ(result.json["modelInputNames"], core::Json(c.inputs));
    EXPECT_EQ(result.json["tokenizerKind"], "token-mean-pool-v1");
    // ok must be true exactly when the issue list is empty, and the message follows the same
    // split.
    EXPECT_EQ(result.json["ok"], c.issues.empty());
    EXPECT_EQ(result.json["message"], c.issues.empty() ? "预检查通过。当前 ORT 资产可直接进入本地探测与索引重建。"
                                                        : "预检查发现 1 个问题。先修复后再执行探测。");
  }
}

TEST_F(InvokeAssets, InvalidTokenizerJsonRejectsTheCall) {
  auto tokenizer = work_ / "tokenizer.json";
  // The text breaks off inside an array, so parsing fails at its end. It has one line, which fixes
  // the line number in the error; the column is left open.
  write_text(tokenizer, "{\"model\": [1, 2,");
  set("VESSA_ORT_MODEL_PATH", model("token2.onnx").string());
  set("VESSA_ORT_TOKENIZER_PATH", tokenizer.string());
  auto result = invoke(built_invoke(), "desktop_inspect_ort_assets");
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_TRUE(result.json.is_string()) << result.out;
  EXPECT_NE(result.json.get<std::string>().find(" at line 1 column "), std::string::npos) << result.out;
}

// The file exists and is therefore chosen, but loading it fails. That rejects the call with exit
// code 1, unlike a runtime that is not found, which is reported as an issue with exit code 0. The
// error has to name the offending path.
TEST_F(InvokeAssets, RuntimeThatCannotLoadRejectsTheCall) {
  auto fake = work_ / "libonnxruntime.so.1";
  write_text(fake, "not a library");
  set("VESSA_ORT_DYLIB_PATH", fake.string());
  set("VESSA_ORT_MODEL_PATH", model("token2.onnx").string());
  auto result = invoke(lone_invoke(), "desktop_inspect_ort_assets");
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_TRUE(result.json.is_string()) << result.out;
  EXPECT_NE(result.json.get<std::string>().find(fake.string()), std::string::npos) << result.out;
}

TEST_F(InvokeAssets, ScanAndDownloadAnswerInKeyOrder) {
  httplib::Server hub;
  const std::string model_bytes = read_text(model("token2.onnx"));
  // One handler plays the listing and both file addresses. Anything else gets 404, so a wrongly
  // built address cannot be answered by accident.
  hub.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/models/acme/mini") {
      res.set_content(R"({"siblings":[{"rfilename":"onnx/model.onnx"},{"rfilename":"tokenizer.json"}]})",
                      "application/json");
    } else if (req.path == "/acme/mini/resolve/main/onnx/model.onnx") {
      res.set_content(model_bytes, "application/octet-stream");
    } else if (req.path == "/acme/mini/resolve/main/tokenizer.json") {
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
  });
  // Binding comes before the thread starts, so the port is known when the base address is set.
  int port = hub.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { hub.listen_after_bind(); });
  set("VESSA_MODEL_HUB_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  auto downloaded = invoke(built_invoke(), "desktop_download_ort_repository", R"({"repoId":"acme/mini"})");
  // stop makes listen_after_bind return, and only then can join finish. Both come before the
  // checks because destroying a thread that is still joinable ends the process.
  hub.stop();
  serving.join();
  EXPECT_EQ(downloaded.exit_code, 0) << downloaded.out;
  // The slash of the repository id becomes a dash: acme/mini is stored in acme-mini.
  const fs::path folder = home_.path() / "Library/Application Support/vessamark/models/huggingface/acme-mini";
  // Finding the text at position 0 is a prefix test. It requires the model to be the first
  // downloaded file and leaves the rest of the answer open.
  EXPECT_EQ(downloaded.out.rfind(R"({"ok":true,"compatibility":"ready","repoId":"acme/mini","rootPath":")" +
                                     folder.string() + R"(","downloadedFiles":[")" +
                                     (folder / "onnx/model.onnx").string(),
                                 0),
            0u)
      << downloaded.out;
  EXPECT_EQ(downloaded.json["message"], "目录下载完成，已挑出一组可直接导入的模型与 tokenizer。");

  // The root path is sent with a blank on each side, while the expected answer shows it trimmed.
  auto scanned = invoke(built_invoke(), "desktop_scan_ort_repository", R"({"rootPath":" )" + folder.string() + R"( "})");
  EXPECT_EQ(scanned.exit_code, 0);
  EXPECT_EQ(scanned.out, R"({"ok":true,"compatibility":"ready","rootPath":")" + folder.string() +
                             R"(","modelCandidates":[")" + (folder / "onnx/model.onnx").string() +
                             R"("],"tokenizerCandidates":[")" + (folder / "tokenizer.json").string() +
                             R"("],"selectedModelPath":")" + (folder / "onnx/model.onnx").string() +
                             R"(","selectedTokenizerPath":")" + (folder / "tokenizer.json").string() +
                             R"(","message":"目录扫描完成，已挑出一组可直接导入的模型与 tokenizer。"})");
}

TEST_F(InvokeAssets, ProbeRecordsTheEntryInTheSettings) {
  // Nothing listens on either address.
  set("VESSA_OLLAMA_BASE_URL", "http://127.0.0.1:1");
  set("VESSA_LMSTUDIO_BASE_URL", "http://127.0.0.1:2");
  auto result = invoke(lone_invoke(), "desktop_probe_local_models");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  std::vector<std::string> keys;
  // Parsed a second time as a node because its entries can be walked in sequence, which is how the
  // printed key order is checked.
  auto node = core::json::parse_node(result.out);
  ASSERT_TRUE(node) << node.error();
  for (const auto& [key, value] : node->entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "endpoint", "model", "embeddingModel", "sqliteVecPath",
                                            "sqliteVecReady", "sqliteVecLabel", "ortModelPath", "ortModelReady",
                                            "ortModelLabel", "ortTokenizerPath", "ortTokenizerReady",
                                            "ortTokenizerLabel", "detected", "provider", "providerLabel",
                                            "supportsEmbeddings", "embeddingProviderLabel", "lastCheckedAt",
                                            "isChecking"}));
  // The lone program has no extension beside it and the variables are blank, so the sqlite-vec
  // path is null too.
  EXPECT_EQ(result.json["provider"], nullptr);
  EXPECT_EQ(result.json["sqliteVecPath"], nullptr);
  EXPECT_EQ(result.json["embeddingProviderLabel"], "当前未检测到本地 embedding");
  auto settings = core::json::parse(
      read_text(home_.path() / "Library/Application Support/vessamark/desktop-shell.json"));
  ASSERT_TRUE(settings);
  // The saved entry must equal the printed one in full, including lastCheckedAt.
  EXPECT_EQ((*settings)["aiProviders"]["local"], result.json);
}

}  // namespace
}  // namespace vessa::desktop_shell
