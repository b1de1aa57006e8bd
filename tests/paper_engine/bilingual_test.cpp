// The bilingual job: its refusals in order, the translator choice, and a run against the fake tool.
#include <gtest/gtest.h>

#include "desktop_shell/base/settings.hpp"
#include "engine_fixture.hpp"
#include "fake_babeldoc.hpp"
#include "paper_engine/bilingual.hpp"
#include "paper_engine/engine_settings.hpp"

using namespace vessa::paper_engine;
using namespace paper_test;
using vessa::core::Json;
namespace shell = vessa::desktop_shell;

namespace {

// Both providers get their addresses and models whatever the flags say, so a disabled one is
// passed over for its flag and not for a missing value. A failed ASSERT ends this helper, not the
// test that called it.
void set_providers(bool local, bool openai) {
  auto changed = shell::update_shell_state([&](shell::DesktopShellState& s) {
    s.ai_providers.local.enabled = local;
    s.ai_providers.local.endpoint = "http://127.0.0.1:11434/v1/";
    s.ai_providers.local.model = "qwen";
    s.ai_providers.openai.enabled = openai;
    s.ai_providers.openai.base_url = " https://api.example.com/v1// ";
    s.ai_providers.openai.model = " gpt ";
  });
  ASSERT_TRUE(changed) << changed.error();
}

void use_command(const std::string& command) {
  // Starts from default settings, so saving also resets whatever other engine settings an earlier
  // step stored.
  settings::Settings s;
  s.babeldoc_command = command;
  ASSERT_TRUE(settings::save(s));
}

class Bilingual : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_root();
    // Waits for a job left by an earlier test before the settings under it are changed.
    ASSERT_TRUE(wait_idle());
    use_command(tool.launcher().string());
    set_providers(true, false);
    store_paper("bi");
  }
  void TearDown() override { fs::remove(store::root() / "settings.json"); }
  // Three outcomes: an error means the request was refused, an empty optional that the stored PDF
  // already answers it, and a value is the id of the started job, which log.wait_done() takes.
  vessa::core::Result<std::optional<std::string>> ask(const std::string& key, const std::string& lang) {
    return jobs::bilingual(log.sink(), key, lang);
  }

  TempDir temp;
  // Built inside temp, so it is declared after it: members are made in this order and destroyed in
  // reverse.
  FakeBabeldoc tool{temp / "tool"};
  EventLog log;
};

}  // namespace

TEST(BilingualChoice, TranslatorFromTheProviders) {
  shell::DesktopAiProviders p;
  p.local = {};
  p.local.enabled = true;
  p.local.endpoint = "http://127.0.0.1:11434/v1/";
  p.local.model = " qwen ";
  p.openai.enabled = true;
  p.openai.base_url = "https://api.example.com/v1//";
  p.openai.api_key = " sk ";
  p.openai.model = "gpt";
  auto local = jobs::choose_translator(p);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(local->model, "qwen");
  EXPECT_EQ(local->api_key.size(), 6u);
  // A model of blanks counts as not set, so the choice moves on to openai although local is still
  // enabled.
  p.local.model = "  ";
  auto openai = jobs::choose_translator(p);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->base_url, "https://api.example.com/v1");
  EXPECT_EQ(openai->api_key, "sk");
  p.openai.enabled = false;
  // An enabled anthropic provider does not qualify: with openai off and no local model the choice
  // fails.
  p.anthropic.enabled = true;
  p.anthropic.model = "claude";
  EXPECT_FALSE(jobs::choose_translator(p));
}

TEST(BilingualChoice, InterpreterFromTheLauncher) {
  TempDir temp;
  spit(temp / "bin" / "python3", "#!/bin/sh\n");
  fs::permissions(temp / "bin" / "python3", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (temp / "bin").c_str(), 1);
  struct Case {
    std::string launcher;
    std::optional<fs::path> interpreter;
  };
  // Options after the interpreter are dropped, and env, with or without its path, is resolved
  // through PATH, which holds just the temporary bin folder. A carriage return at the line's end
  // and extra blanks are ignored. An unknown or missing name, an empty shebang or a binary gives
  // no interpreter.
  const Case cases[] = {
      {"#!/opt/tool/bin/python -E\nrest", fs::path("/opt/tool/bin/python")},
      {"#!  /usr/bin/env   python3\r\n", temp / "bin" / "python3"},
      {"#!env python3\n", temp / "bin" / "python3"},
      {"#!/usr/bin/env nothing-here\n", std::nullopt},
      {"#!/usr/bin/env\n", std::nullopt},
      {"#!\n", std::nullopt},
      {"echo no shebang\n", std::nullopt},
      {std::string("\x7f" "ELF\xff\xfe", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    spit(temp / "launcher", c.launcher);
    EXPECT_EQ(jobs::launcher_interpreter(temp / "launcher"), c.interpreter) << c.launcher;
  }
  EXPECT_EQ(jobs::launcher_interpreter(temp / "none"), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(Bilingual, RefusalsComeInOrder) {
  TempDir other;
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape. The
  // length of 7 keeps the closing zero byte, which would end a plain C string.
  spit(other / "compiled", std::string("\x7f" "ELF\xff\xfe\x00", 7));
  fs::permissions(other / "compiled", fs::perms::owner_all);
  struct Case {
    std::function<void()> arrange;
    std::string key;
    std::string lang;
    std::string error;
  };
  // The fifth case has both faults, providers off and a missing command, and gets the command's
  // error: the tool is looked for before the provider is chosen. The last one finds an executable
  // file but no shebang in it.
  const Case cases[] = {
      {[] {}, "never", "zh", "先解析这份 PDF，再生成双语版本"},
      {[] {}, "  ", "zh", "论文标识不能为空"},
      {[] {}, "bi", "zh_CN", "不支持的语言代码：zh_CN"},
      {[] { set_providers(false, false); }, "bi", "zh", "还没有配置 AI 模型。生成双语 PDF 要把论文文字发给一个大语言模型，请先在设置里配置本地模型或 OpenAI 兼容接口"},
      {[&] { set_providers(false, false); use_command((other / "missing").string()); }, "bi", "zh",
       "没有找到 BabelDOC。它是独立安装的开源工具：uv tool install BabelDOC"},
      {[&] { use_command((other / "compiled").string()); }, "bi", "zh",
       "找不到 BabelDOC 用的 Python 解释器。请用 uv tool install BabelDOC 的方式安装"},
  };
  for (const auto& c : cases) {
    // The previous case may have changed these stored settings, so each round starts from a usable
    // tool and provider.
    use_command(tool.launcher().string());
    set_providers(true, false);
    c.arrange();
    auto asked = ask(c.key, c.lang);
    ASSERT_FALSE(asked) << c.error;
    EXPECT_EQ(asked.error(), c.error);
  }
  EXPECT_TRUE(log.events().empty()) << "refusals emit nothing";
}

TEST_F(Bilingual, TheJobStoresTheBilingualPdf) {
  auto started = ask("bi", " ZH ");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->has_value());
  auto done = log.wait_done(**started);
  ASSERT_EQ(done["ok"], true) << done.dump();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log.progress(), (std::vector<std::string>{"translate 0/100", "translate 12/100", "translate 50/100"}));
  const fs::path dir = *store::paper_dir("bi");
  EXPECT_EQ(slurp(dir / "bilingual.pdf"), "%PDF-1.4 bilingual");
  EXPECT_EQ(done["paper"]["meta"]["bilingualLang"], "zh");
  EXPECT_EQ(done["paper"]["bilingualPath"], (dir / "bilingual.pdf").string());
  EXPECT_TRUE(done["paper"]["bilingualUrl"].get<std::string>().ends_with("/paper/bi/bilingual.pdf"));
  Json translator = Json::parse(tool.recorded("translator"));
  EXPECT_EQ(translator["base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(translator["lang_in"], "en");
  EXPECT_EQ(translator["lang_out"], "zh");
  Json config = Json::parse(tool.recorded("config"));
  EXPECT_EQ(config["input_file"], (dir / "original.pdf").string());
  EXPECT_TRUE(config["output_dir"].get<std::string>().find(".staging-") != std::string::npos);
  EXPECT_FALSE(fs::exists(config["output_dir"].get<std::string>())) << "the staging folder is removed";

  // The same language in any spelling answers the stored paper; another one runs again.
  for (const char* same : {"zh", " ZH "}) {
    auto again = ask("bi", same);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value()) << same;
  }
  tool.play(R"({"error": "quota"})");
  auto failed = ask("bi", "ja");
  ASSERT_TRUE(failed && failed->has_value());
  EXPECT_EQ(log.wait_done(**failed)["error"], "quota");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(store::load("bi")->value().meta.bilingual_lang, "zh") << "a failed job changes nothing";

  // The meta still says zh, but that alone is not enough: with the file gone the same request
  // starts a job.
  fs::remove(dir / "bilingual.pdf");
  tool.play(R"({"finish": true})");
  auto rerun = ask("bi", "zh");
  ASSERT_TRUE(rerun && rerun->has_value()) << "a missing file is made again";
  EXPECT_EQ(log.wait_done(**rerun)["ok"], true);
  ASSERT_TRUE(wait_idle());
}

TEST_F(Bilingual, CancelStopsTheTool) {
  tool.play(R"({"sleep": 30, "finish": true})");
  store_paper("bi-cancel");
  auto started = ask("bi-cancel", "zh");
  ASSERT_TRUE(started && started->has_value());
  // Gives the job time to start the tool, which is told to sleep 30 seconds; the done event must
  // come within 10, so it cannot come from the tool finishing by itself.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(jobs::cancel());
  auto done = log.wait_done(**started, 10s);
  EXPECT_EQ(done["error"], "已取消");
  ASSERT_TRUE(wait_idle());

  store_paper("bi-empty", "[]", "");
  tool.play(R"({"finish": true})");
  // zh itself is accepted, so a job starts; this language error comes in its done event and not as
  // a refusal from ask().
  auto empty = ask("bi-empty", "zh");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(log.wait_done(**empty)["error"], "不支持的语言代码：");
  ASSERT_TRUE(wait_idle());
}
