// The built `assayer` program: arguments, report and exit codes, with the real runtime and generated
// models.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "desktop_shell/model_assets_fixture.hpp"

namespace {
namespace fs = std::filesystem;
using vessa::core::Json;
using vessa::test::model;
using vessa::test::runtime_library;
using vessa::test::TempDir;
using vessa::test::write_text;

// Compared byte for byte with stdout, both after a command line mistake and after a help request,
// so any change to the program's usage text has to be made here too.
const std::string kUsage =
    "Usage: assayer/run.sh -- --model <path> [--tokenizer <path>] [--runtime <path>]\n"
    "\n"
    "Options:\n"
    "--model <path>        Required ONNX model path\n"
    "--tokenizer <path>    Optional tokenizer.json path\n"
    "--runtime <path>      Optional libonnxruntime path; defaults to repo-known locations\n"
    "--help                Show this message\n";

struct Outcome {
  // Stays -1 when the process could not be run; no test expects that value.
  int code = -1;
  std::string out, err;
  // Filled only when stdout starts with `{` and parses; after a usage text, which starts with `U`,
  // it keeps its default value.
  Json report;
};

// Runs the program as a child process in a temporary directory and collects exit code, both
// streams and the parsed report. GoogleTest builds a new fixture for each test, so files a test
// puts under `cwd_` are there for its own runs only.
class Assayer : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args, std::optional<std::string> home = std::nullopt) {
    args.insert(args.begin(), (fs::path(VESSA_BINARY_DIR) / "assayer").string());
    vessa::core::process::Options options;
    // The default runtime lookup depends on the working directory: a test without `--runtime`
    // finds a library only if it put one under `cwd_`.
    options.cwd = cwd_.path();
    // `HOME` is always set, so `~` never resolves to the home of whoever runs the tests.
    options.set_env.emplace_back("HOME", home.value_or(cwd_.path().string()));
    options.timeout = std::chrono::seconds(60);
    auto done = vessa::core::process::run(args, options);
    EXPECT_TRUE(done) << done.error();
    Outcome out;
    // EXPECT_TRUE records the failure but goes on, so this return is what keeps the lines below
    // from reading a result that isn't there.
    if (!done) return out;
    out.code = done->exit_code;
    out.out = done->out;
    out.err = done->err;
    if (!out.out.empty() && out.out[0] == '{') {
      auto parsed = vessa::core::json::parse(out.out);
      EXPECT_TRUE(parsed) << out.out;
      if (parsed) out.report = *parsed;
    }
    return out;
  }
  // Keeps the report's order, so comparing with a whole vector also checks the order of the
  // issues.
  std::vector<std::string> issues(const Outcome& r) { return r.report["issues"].get<std::vector<std::string>>(); }

  TempDir cwd_;
};

TEST_F(Assayer, CommandLineMistakesPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the third case a trailing `--model` without a value fails although `a.onnx` was given
  // before it. The last case shows that a stray word is refused even when the model is present.
  const Case cases[] = {
      {{}, "[assayer] --model is required\n"},
      {{"--model"}, "[assayer] --model is required\n"},
      {{"--model", "a.onnx", "--model"}, "[assayer] --model is required\n"},
      {{"--made-up"}, "[assayer] unknown argument: --made-up\n"},
      {{"--model", "a.onnx", "stray"}, "[assayer] unknown argument: stray\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kUsage);
  }
}

// Help wins with exit code 0 even though `a.onnx` does not exist, and an unknown argument after
// `--help` is not reported.
TEST_F(Assayer, HelpEndsAtOnce) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--model", "a.onnx", "--help"}, {"--help", "--made-up"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Assayer, GoodTripleReportsNoIssues) {
  auto tokenizer = cwd_ / "tokenizer.json";
  write_text(tokenizer, R"({"model":{"type":"WordPiece"}})");
  auto r = run({"--model", model("token2.onnx").string(), "--tokenizer", tokenizer.string(), "--runtime",
                runtime_library().string()});
  EXPECT_EQ(r.code, 0) << r.out;
  // Fixes key order, indentation and the final newline as well as the values. The paths are pasted
  // in unescaped, so this holds only while they contain no character that JSON must escape.
  const std::string expected = "{\n  \"ok\": true,\n  \"modelPath\": \"" + model("token2.onnx").string() +
                               "\",\n  \"tokenizerPath\": \"" + tokenizer.string() + "\",\n  \"runtimePath\": \"" +
                               runtime_library().string() +
                               "\",\n  \"modelInputNames\": [\n    \"input_ids\",\n    \"attention_mask\"\n  ],\n"
                               "  \"modelOutputShape\": \"Tensor { ty: Float32, shape: [-1, -1, 8], "
                               "dimension_symbols: [Some(\\\"batch\\\"), Some(\\\"sequence\\\"), None] }\",\n"
                               "  \"tokenizerKind\": \"WordPiece\",\n  \"supportedSignature\": true,\n"
                               "  \"issues\": []\n}\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// Exit code 2 comes with a full JSON report, while command line mistakes give 1 and the usage
// text. The tokenizer left out here is null in the report and adds no issue.
TEST_F(Assayer, NoRuntimeAnywhere) {
  auto r = run({"--model", model("token2.onnx").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "{\n  \"ok\": false,\n  \"modelPath\": \"" + model("token2.onnx").string() +
                       "\",\n  \"tokenizerPath\": null,\n  \"runtimePath\": null,\n  \"modelInputNames\": [],\n"
                       "  \"modelOutputShape\": null,\n  \"tokenizerKind\": null,\n  \"supportedSignature\": false,\n"
                       "  \"issues\": [\n    \"缺少 ONNX Runtime 动态库\"\n  ]\n}\n");
}

TEST_F(Assayer, FindsTheBuildsRuntimeFromTheRepositoryRoot) {
  fs::create_directories(cwd_ / "build" / "ort-runtime");
  fs::copy_file(runtime_library(), cwd_ / "build" / "ort-runtime" / "libonnxruntime.so.1");
  auto r = run({"--model", model("token3.onnx").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  // The library was found relative to the working directory, yet the report must give its path
  // with `cwd_` in front.
  EXPECT_EQ(r.report["runtimePath"], (cwd_ / "build" / "ort-runtime" / "libonnxruntime.so.1").string());
  EXPECT_EQ(r.report["supportedSignature"], true);
}

TEST_F(Assayer, FailingChecks) {
  auto both = cwd_ / "both.json";
  // Carries both `modelType` and `model.type`; the check on `tokenizerKind` below shows that
  // `modelType` wins.
  write_text(both, R"({"modelType":"token-mean-pool-v1","model":{"type":"WordPiece"}})");
  auto broken = cwd_ / "broken.json";
  write_text(broken, "{\"model\":");
  // A directory with a model's name: the path exists but cannot be read as a file.
  fs::create_directories(cwd_ / "folder.onnx");
  const std::string rt = runtime_library().string();

  auto reordered = run({"--model", model("reordered.onnx").string(), "--tokenizer", both.string(), "--runtime", rt});
  EXPECT_EQ(reordered.code, 2);
  EXPECT_EQ(issues(reordered),
            std::vector<std::string>{"当前模型输入签名暂未适配：input_ids, token_type_ids, attention_mask"});
  EXPECT_EQ(reordered.report["tokenizerKind"], "token-mean-pool-v1");
  EXPECT_EQ(reordered.report["supportedSignature"], false);

  auto folder = run({"--model", (cwd_ / "folder.onnx").string(), "--runtime", rt});
  EXPECT_EQ(folder.code, 2);
  EXPECT_EQ(issues(folder), std::vector<std::string>{"无法读取 ONNX 模型文件"});

  // One absent file yields two issues, first the failed read and then the failed parse with the
  // system's error text.
  auto missing_tokenizer = run({"--model", model("token2.onnx").string(), "--tokenizer",
                                (cwd_ / "absent.json").string(), "--runtime", rt});
  EXPECT_EQ(missing_tokenizer.code, 2);
  EXPECT_EQ(issues(missing_tokenizer),
            (std::vector<std::string>{"无法读取 tokenizer 文件",
                                      "无法解析 tokenizer 文件: No such file or directory (os error 2)"}));
  EXPECT_EQ(missing_tokenizer.report["tokenizerKind"], nullptr);

  auto bad_json = run({"--model", model("token2.onnx").string(), "--tokenizer", broken.string(), "--runtime", rt});
  // ASSERT rather than EXPECT, because indexing `[0]` in an empty vector would be undefined.
  ASSERT_EQ(issues(bad_json).size(), 1u);
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's own wording open.
  EXPECT_EQ(issues(bad_json)[0].rfind("无法解析 tokenizer 文件: ", 0), 0u);

  auto not_model = run({"--model", model("not-a-model.onnx").string(), "--runtime", rt});
  ASSERT_EQ(issues(not_model).size(), 1u);
  EXPECT_EQ(issues(not_model)[0].rfind("模型不是可由 ONNX Runtime 加载的 ONNX 文件: ", 0), 0u);
  // Some detail must follow the prefix; the prefix alone would pass the line above.
  EXPECT_GT(issues(not_model)[0].size(), std::string("模型不是可由 ONNX Runtime 加载的 ONNX 文件: ").size());

  // A runtime path that leads to no library shows up as the loading issue, not as a missing runtime.
  auto not_library = run({"--model", model("token2.onnx").string(), "--runtime", "--help"});
  // `--help` right after `--runtime` is taken as its value, so the run ends with a report and code
  // 2 instead of the usage text and 0.
  EXPECT_EQ(not_library.code, 2);
  EXPECT_EQ(not_library.report["runtimePath"], "--help");
  ASSERT_EQ(issues(not_library).size(), 1u);
  EXPECT_EQ(issues(not_library)[0].rfind("模型不是可由 ONNX Runtime 加载的 ONNX 文件: ", 0), 0u);
}

TEST_F(Assayer, TildePathsUseHome) {
  TempDir home;
  fs::copy_file(model("token2.onnx"), home / "m.onnx");
  // `m.onnx` lies in `home` and not in the working directory, so only real `~` expansion can find
  // it. Giving `--model` twice is accepted.
  auto r = run({"--model", "~/m.onnx", "--model", "~/m.onnx", "--runtime", runtime_library().string()},
               home.path().string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.report["modelPath"], (home / "m.onnx").string());
  // A bare `~` becomes the home directory itself, which then fails like any other directory.
  auto bare = run({"--model", "~", "--runtime", runtime_library().string()}, home.path().string());
  EXPECT_EQ(bare.report["modelPath"], home.path().string());
  EXPECT_EQ(issues(bare), std::vector<std::string>{"无法读取 ONNX 模型文件"});
  // `~x` is not expanded; only the reported path is checked, as no such file was created.
  auto other = run({"--model", "~x/m.onnx", "--runtime", runtime_library().string()}, home.path().string());
  EXPECT_EQ(other.report["modelPath"], "~x/m.onnx");
}

}  // namespace
