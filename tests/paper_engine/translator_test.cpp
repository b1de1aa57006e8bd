// The translation tool: finding it, its version probe, language codes, and the script's report
// lines against a fake tool run by the machine's python3.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_fixture.hpp"
#include "fake_babeldoc.hpp"
#include "paper_engine/engine_settings.hpp"
#include "paper_engine/translator.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;
using vessa::core::Json;

namespace {

// Writes the file first, since the mode can only be set on a file that exists. fs::permissions
// replaces the whole mode here, so the result is 0700 or 0600 whatever the umask left.
void make_executable(const fs::path& path, const std::string& text, bool executable = true) {
  spit(path, text);
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Swaps PATH for the whole process as long as the guard lives. Restoring it in the destructor
// keeps a failed assertion, which leaves the test early, from passing the altered PATH on to later
// tests.
class PathGuard {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the variable changes.
  explicit PathGuard(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string state_json(const babeldoc::State& state) { return babeldoc::to_json(state).dump(); }

// Asks until the probe has answered (or the limit passed).
std::string settled_state(std::chrono::milliseconds limit = 10s) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  std::string now;
  // The state is fetched before the deadline is checked, so at least one question is asked. At the
  // limit the last answer, still "probing" with its JSON quotes, is returned and the caller's
  // comparison fails instead of hanging.
  while ((now = state_json(babeldoc::version())) == "\"probing\"" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

// Starts from default settings, so a save also resets the other fields. A failed ASSERT_TRUE
// leaves only this helper; the calling test is marked failed but runs on.
void use_command(const std::string& command) {
  settings::Settings s;
  s.babeldoc_command = command;
  ASSERT_TRUE(settings::save(s));
}

}  // namespace

TEST(Translator, LocateLooksAtPathsAndThePathVariable) {
  TempDir temp;
  make_executable(temp / "one" / "babeldoc", "not executable", false);
  make_executable(temp / "two" / "babeldoc", "#!/bin/sh\n");
  fs::create_directories(temp / "three" / "babeldoc");
  // The two decoys come first: a directory with the right name, then a file without execute
  // permission. The search has to pass both to reach "two", so stopping at the first matching name
  // would fail.
  PathGuard path((temp / "three").string() + ":" + (temp / "one").string() + ":" + (temp / "two").string());
  EXPECT_EQ(babeldoc::locate("babeldoc"), temp / "two" / "babeldoc");
  EXPECT_EQ(babeldoc::locate((temp / "one" / "babeldoc").string()), std::nullopt) << "a path is not searched";
  EXPECT_EQ(babeldoc::locate((temp / "two" / "babeldoc").string()), temp / "two" / "babeldoc");
  EXPECT_EQ(babeldoc::locate("nothing-by-this-name"), std::nullopt);
}

TEST(Translator, VersionOfTheExecutable) {
  TempDir temp;
  std::string lines;
  // Joined without a final newline, as the probe trims its answer: 4 + 19999 * 5 = 99999 bytes,
  // more than the 65536 a Linux pipe holds by default.
  for (int i = 0; i < 20000; ++i) lines += i ? "\nline" : "line";
  struct Case {
    std::string script;
    std::optional<std::string> version;
  };
  // An empty string and no value are different answers: a tool that exits with 0 but prints
  // nothing has an empty version, while a failing exit code or a timeout gives none, even if
  // something was printed.
  const Case cases[] = {
      {"echo '  BabelDOC 0.9.1  '", "BabelDOC 0.9.1"},
      {"i=0; while [ $i -lt 20000 ]; do echo noise >&2; i=$((i+1)); done; echo 2.1", "2.1"},
      {"exit 0", ""},
      {"echo 1.0; exit 1", std::nullopt},
      {"sleep 30", std::nullopt},
      // More than a pipe holds, on either stream: read while it runs.
      {"i=0; while [ $i -lt 20000 ]; do echo line; i=$((i+1)); done", lines},
  };
  for (const auto& c : cases) {
    make_executable(temp / "tool", "#!/bin/sh\n" + c.script + "\n");
    const auto start = std::chrono::steady_clock::now();
    auto version = babeldoc::version_of(temp / "tool", 1s);
    // The probe's own limit is 1 s. The wider bound of 5 s leaves room for a slow machine, yet
    // still fails if "sleep 30" is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.script;
    EXPECT_EQ(version, c.version) << c.script;
  }
}

TEST(Translator, ProbeIsCachedPerCommand) {
  engine_root();
  TempDir temp;
  make_executable(temp / "fast", "#!/bin/sh\necho 2.0\n");
  make_executable(temp / "slow", "#!/bin/sh\nsleep 2\necho 3.0\n");
  use_command((temp / "fast").string());
  // The first question only starts the probe and returns at once, so the answer has to be polled
  // for with settled_state.
  EXPECT_EQ(state_json(babeldoc::version()), "\"probing\"");
  EXPECT_EQ(settled_state(), R"({"installed":"2.0"})");
  // The answer stands until the command changes, even when the tool does.
  fs::remove(temp / "fast");
  EXPECT_EQ(state_json(babeldoc::version()), R"({"installed":"2.0"})");

  // A probe whose command was replaced meanwhile never shows its answer.
  use_command((temp / "slow").string());
  EXPECT_EQ(state_json(babeldoc::version()), "\"probing\"");
  use_command((temp / "missing").string());
  EXPECT_EQ(settled_state(), "\"missing\"");
  // Outlasts the slow tool's 2 s sleep, so a late "3.0" would have arrived by now and could have
  // overwritten "missing".
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(state_json(babeldoc::version()), "\"missing\"");
  // The saved command would otherwise stay in the settings for tests that run later in this
  // process.
  fs::remove(store::root() / "settings.json");
}

TEST(Translator, LanguageCodes) {
  const std::pair<std::string, std::string> ok[] = {{"zh-TW", "zh-tw"}, {" ZH ", "zh"}, {"en", "en"}, {std::string(16, 'a'), std::string(16, 'a')}};
  for (const auto& [text, code] : ok) EXPECT_EQ(babeldoc::language_code(text), code) << text;
  // Sixteen characters pass and seventeen do not. The message quotes the text after trimming but
  // before lowercasing: two spaces leave nothing after the colon, while "zh_CN" keeps its
  // capitals.
  const std::pair<std::string, std::string> bad[] = {
      {"zh_CN", "不支持的语言代码：zh_CN"}, {"", "不支持的语言代码："}, {"  ", "不支持的语言代码："},
      {std::string(17, 'a'), "不支持的语言代码：" + std::string(17, 'a')}, {"中文", "不支持的语言代码：中文"}};
  for (const auto& [text, error] : bad) EXPECT_EQ(babeldoc::language_code(text).error(), error) << text;
}

TEST(Translator, ReportLinesOfTheScript) {
  TempDir temp;
  struct Case {
    std::string lines;  // what a stand-in interpreter prints, then its exit code
    int code;
    std::string result;  // "ok:<path>" or the error
    std::vector<std::string> progress;
  };
  // Without an "E" report a failure is the driver's own text: the last standard-error line.
  const Case cases[] = {
      {"V 1.0\\nP 42 100\\nP 42\\nP x 100\\nP -1 100\\nP +7 100\\nF /a.pdf\\nF /b.pdf\\n", 0, "ok:/a.pdf",
       {"translate 42/100", "translate 7/100"}},
      {"E first\\nE second\\n", 3, "second", {}},
      {"P 5 100\\n", 0, "BabelDOC 没有生成双语 PDF", {"translate 5/100"}},
      {"E \\nXY nothing\\nF\\n", 1, "", {}},
      {"", 1, "stderr words", {}},
  };
  for (const auto& c : cases) {
    // The lines are used as printf's format, which turns each \n into a line break, so a case must
    // not contain a percent sign or a single quote. Malformed P lines are dropped, "+7" counts as
    // 7, the first F wins and so does the last E, even an empty one.
    make_executable(temp / "interp", "#!/bin/sh\nprintf '" + c.lines + "'\necho 'stderr words' >&2\nexit " +
                                         std::to_string(c.code) + "\n");
    EventLog log;
    jobs::Job job;
    job.id = "t";
    job.emit = log.sink();
    auto result = babeldoc::generate(job, temp / "interp", {});
    // Folds path and error into one string, so that a single column of the table can describe both
    // outcomes.
    std::string got = result ? "ok:" + *result : result.error();
    EXPECT_EQ(got, c.result) << c.lines;
    EXPECT_EQ(log.progress(), c.progress) << c.lines;
  }
}

TEST(Translator, TheScriptDrivesTheToolAndReportsItsOutcome) {
  TempDir temp;
  FakeBabeldoc tool(temp / "tool");
  babeldoc::Options options{"key", "http://llm/v1", (temp / "in.pdf").string(), "en", "zh", "m1", (temp / "out").string()};
  fs::create_directories(temp / "out");
  struct Case {
    std::string scenario;
    std::string result;  // "ok" or the error
  };
  // One case for each way a run can end: a finish, a reported error, a raised exception, whose
  // type is put before its message, and an end without a result. The progress of 12.7 is expected
  // as 12, with the fraction cut off.
  const Case cases[] = {
      {R"({"progress": [12.7, 50], "finish": true})", "ok"},
      {R"({"error": "model refused"})", "model refused"},
      {R"({"raise": "bad key"})", "ValueError: bad key"},
      {R"({})", "BabelDOC did not return a result"},
  };
  for (const auto& c : cases) {
    tool.play(c.scenario);
    EventLog log;
    jobs::Job job;
    job.id = "t";
    job.emit = log.sink();
    auto result = babeldoc::generate(job, tool.interpreter(), options);
    if (c.result == "ok") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, (temp / "out" / "paper.zh.dual.pdf").string());
      EXPECT_EQ(log.progress(), (std::vector<std::string>{"translate 12/100", "translate 50/100"}));
      EXPECT_EQ(Json::parse(tool.recorded("translator")),
                Json::parse(R"({"lang_in":"en","lang_out":"zh","model":"m1","base_url":"http://llm/v1","api_key":"key"})"));
      Json config = Json::parse(tool.recorded("config"));
      EXPECT_EQ(config["input_file"], options.input);
      EXPECT_EQ(config["output_dir"], options.output);
      EXPECT_EQ(config["no_mono"], true);
      EXPECT_EQ(config["no_dual"], false);
      EXPECT_EQ(config["qps"], 4);
      EXPECT_EQ(config["watermark_output_mode"], "WatermarkOutputMode");
    } else {
      ASSERT_FALSE(result) << c.scenario;
      EXPECT_EQ(result.error(), c.result);
    }
  }
  // Compared as text, so key order counts too. The paths are pasted in unescaped, which holds only
  // while the temporary folder's name needs no JSON escaping.
  EXPECT_EQ(babeldoc::options_json(options),
            R"({"apiKey":"key","baseUrl":"http://llm/v1","input":")" + options.input +
                R"(","langIn":"en","langOut":"zh","model":"m1","output":")" + options.output + R"("})");
}
