/*
 * Runs real commands through run(), spawn_detached() and find_on_path() and checks the exit code,
 * both output streams, the timeout flag or the error text. The fixture gives each test its own
 * temporary folder for stub scripts and the files they write. A result holds either an error or
 * the outcome of a child that did start, so a nonzero exit or a timeout still passes ASSERT_TRUE.
 * The children are Unix tools and the last test looks in /proc, so the suite needs Linux.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/files.hpp"

namespace fs = std::filesystem;
using namespace vessa::core::process;
using namespace std::chrono_literals;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the random number keeps apart tests within one
    // process.
    dir_ = fs::temp_directory_path() /
           ("vessa-process-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, before anything runs the
    // script: Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path dir_;
};

TEST_F(ProcessTest, ExitCodesAndBothStreams) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out, err;
  };
  // A child killed by a signal has no exit code of its own and reports -1.
  const Case cases[] = {
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "exit 3"}, 3, "", ""},
      {{"sh", "-c", "printf out; printf err >&2; exit 1"}, 1, "out", "err"},
      {{"sh", "-c", "kill -9 $$"}, -1, "", ""},
      // Arguments reach the program as they are: no shell sees them.
      {{"printf", "%s|", "a b", "$HOME", "'q'", ";ls"}, 0, "a b|$HOME|'q'|;ls|", ""},
  };
  for (const auto& c : cases) {
    auto result = run(c.argv);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_FALSE(result->timed_out);
  }
}

TEST_F(ProcessTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  // A Linux pipe holds 64 KiB by default, so the child blocks on stderr between its two stdout
  // blocks of 300000 bytes; a reader that drained stdout to its end first would wait forever.
  auto result = run({"sh", "-c", "head -c 300000 /dev/zero; head -c 400000 /dev/zero >&2; head -c 300000 /dev/zero"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out.size(), 600000u);
  EXPECT_EQ(result->err.size(), 400000u);
}

TEST_F(ProcessTest, StdinIsFedWhileOutputIsRead) {
  // 1 MiB is more than the pipes hold by default: cat stops reading once its output is full, so
  // feeding and reading must overlap.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
  Options options;
  options.stdin_data = input;
  auto echoed = run({"cat"}, options);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->out, input);

  // A child that never reads its input must not break us (no SIGPIPE death, no hang).
  auto ignored = run({"true"}, options);
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_EQ(ignored->exit_code, 0);

  // Without stdin data the child reads an empty input rather than ours.
  auto empty = run({"cat"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
}

TEST_F(ProcessTest, TimeoutKillsTheChildAndWhatItStarted) {
  struct Case {
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {{"sleep", "20"}},
      {{"sh", "-c", "sleep 20 & sleep 20"}},         // a grandchild holding the pipes
      {{"sh", "-c", "exec >&- 2>&-; sleep 20"}},     // output closed, still running
  };
  for (const auto& c : cases) {
    Options options;
    options.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto result = run(c.argv, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->timed_out) << c.argv.back();
    EXPECT_EQ(result->exit_code, -1);
    // Waiting for the sleep instead of killing it would take 20 seconds, so 10 tells the two apart
    // with room for a slow machine.
    EXPECT_LT(elapsed, 10s) << c.argv.back();
  }
  Options quick;
  quick.timeout = 10s;
  auto done = run({"sh", "-c", "echo fine"}, quick);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->out, "fine\n");
}

TEST_F(ProcessTest, CwdEnvironmentAndPathLookup) {
  script("vessa-stub", "echo \"stub:$1:$VESSA_TEST_VALUE\"; pwd");
  Options options;
  options.cwd = dir_;
  // The stub is found through this PATH, which is set for the child alone.
  options.set_env = {{"PATH", dir_.string() + ":/usr/bin:/bin"}, {"VESSA_TEST_VALUE", "set"}};
  auto result = run({"vessa-stub", "arg"}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "stub:arg:set\n" + fs::canonical(dir_).string() + "\n");

  EXPECT_EQ(find_on_path("sh").value_or("").filename(), "sh");
  EXPECT_FALSE(find_on_path("vessa-stub"));  // not on the parent's PATH
  EXPECT_FALSE(find_on_path("vessa-no-such-program"));
  EXPECT_EQ(find_on_path((dir_ / "vessa-stub").string()), dir_ / "vessa-stub");
}

TEST_F(ProcessTest, MissingProgramOrFolderIsAnError) {
  auto missing = run({"vessa-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto empty = run({});
  EXPECT_FALSE(empty);
  Options options;
  options.cwd = dir_ / "absent";
  auto bad_cwd = run({"true"}, options);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(spawn_detached({"vessa-no-such-program"}));
}

TEST_F(ProcessTest, DetachedChildIsReaped) {
  auto marker = dir_ / "pid";
  // The rename makes the marker appear with its content complete, so the polling loop below cannot
  // read a half-written pid.
  auto stub = script("detached", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"");
  ASSERT_TRUE(spawn_detached({stub.string(), marker.string()}));
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  auto pid_text = vessa::core::files::read_file(marker);
  ASSERT_TRUE(pid_text) << "the detached child never ran";
  fs::path proc = "/proc/" + std::to_string(std::stoi(*pid_text));
  // A dead child keeps its /proc entry until it is waited for; the loop allows 500 times 10 ms,
  // about 5 seconds.
  for (int i = 0; i < 500 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc)) << "the child lingers as a zombie";
}

}  // namespace
