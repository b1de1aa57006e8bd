// vessa-desktop started as its own paper worker: no window, the worker's protocol and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/process.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kProgram = VESSA_BINARY_DIR "/vessa-desktop";
const std::string kDocument = VESSA_SOURCE_DIR "/tests/fixtures/paper/realistic/docling.json";

// The folder name joins the process id and the running test's name, so two tests, or two runs side
// by side, get different folders. current_test_info() is null outside a running test, so build one
// inside a test body. The destructor also removes the folder when an ASSERT returns early.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vessa-worker-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

vessa::core::process::Output run_desktop(const std::vector<std::string>& args, const fs::path& home) {
  // The program path goes first as argv[0], and the worker's own arguments follow it unchanged.
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  vessa::core::process::Options options;
  // No display: a worker must never need one.
  options.set_env = {{"HOME", home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  options.timeout = std::chrono::seconds(60);
  auto out = vessa::core::process::run(argv, options);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  // A launch error is already recorded by the EXPECT above; an empty Output lets the caller go on
  // to its own checks instead of dereferencing an error.
  return out ? *out : vessa::core::process::Output{};
}

TEST(DesktopWorker, MapFormWritesTheReaderFilesAndPrintsDone) {
  TempDir temp;
  const fs::path out = temp.path / "paper";
  auto result = run_desktop({"--paper-engine-worker", "map", kDocument, out.string(), "docling-serve", "-"}, temp.path);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "D\n");
  for (const char* file : {"source.html", "structure.json", "blocks.json", "meta.json", "docling.json"}) {
    EXPECT_TRUE(fs::exists(out / file)) << file;
  }
  // HOME is temp.path, so settings written under the home's Library would show up here.
  EXPECT_FALSE(fs::exists(temp.path / "Library")) << "a worker step touched the settings";
}

TEST(DesktopWorker, ArgumentErrorsFailWithTheirTextAndCodeOne) {
  TempDir temp;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--paper-engine-worker"},
       "用法：--paper-engine-worker parse <pdf> <输出目录> <模型目录> <线程数> <识别语言> <ONNX Runtime> | map "
       "<docling.json> <输出目录> <引擎名> [<pdf>|-]\n"},
      {{"--paper-engine-worker", "convert"},
       "用法：--paper-engine-worker parse <pdf> <输出目录> <模型目录> <线程数> <识别语言> <ONNX Runtime> | map "
       "<docling.json> <输出目录> <引擎名> [<pdf>|-]\n"},
      {{"--paper-engine-worker", "map", kDocument, "out"}, "map 的参数不全\n"},
      {{"--paper-engine-worker", "parse", "a.pdf"}, "parse 的参数不全\n"},
  };
  for (const auto& c : cases) {
    auto result = run_desktop(c.args, temp.path);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // The text is compared whole, final newline included, and stdout has to stay empty so that a
    // reader of the protocol sees no stray line.
    EXPECT_EQ(result.err, c.error);
  }
}

}  // namespace
