#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/task_pool.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"

using namespace vessa::lib;
using vessa::core::Json;
using vessa::core::OrderedJson;

namespace {
Json parse(const char* text) {
  auto value = vessa::core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Dispatches and collects the answer; waits for asynchronous commands.
struct Call {
  bool handled = false;
  bool answered = false;
  Answer answer;
};
Call call(std::string_view name, const Json& args) {
  Call out;
  out.handled = dispatch(name, args, AppHandle{}, [&out](Answer answer) {
    out.answer = std::move(answer);
    out.answered = true;
  });
  vessa::core::wait_for_tasks();
  return out;
}
std::string rejection(const Call& c) {
  return !c.answer && c.answer.error().is_string() ? c.answer.error().get<std::string>() : std::string("<none>");
}
}  // namespace

TEST(ArgsDecoding, ScalarReaders) {
  const Json args = parse(R"({"t":"x","n":5,"neg":-1,"frac":2.5,"big":4294967296,"huge":9223372036854775808,
                              "nul":null,"b":true,"list":["a","b"],"mixed":["a",1],"db_path":"p"})");
  Args a("cmd_x", args);
  EXPECT_EQ(*a.text("t"), "x");
  EXPECT_EQ(a.text("missing").error(),
            "invalid args `missing` for command `cmd_x`: command cmd_x missing required key missing");
  EXPECT_EQ(a.text("nul").error(), "invalid args `nul` for command `cmd_x`: invalid type: null, expected a string");
  EXPECT_EQ(a.text("n").error(), "invalid args `n` for command `cmd_x`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(a.opt_text("nul").value(), std::nullopt);
  EXPECT_EQ(a.opt_text("missing").value(), std::nullopt);
  EXPECT_FALSE(a.opt_text("n"));
  EXPECT_FALSE(a.flag("nul"));
  EXPECT_EQ(*a.flag("b"), true);
  EXPECT_EQ(a.opt_flag("nul").value(), std::nullopt);
  // The key is matched exactly: db_path is not dbPath.
  EXPECT_EQ(a.opt_text("dbPath").value(), std::nullopt);

  struct NumberCase {
    const char* key;
    bool u64_ok, u32_ok, i64_ok, f64_ok;
  };
  const std::vector<NumberCase> numbers{
      {"n", true, true, true, true},         {"neg", false, false, true, true},
      {"frac", false, false, false, true},   {"big", true, false, true, true},
      {"huge", true, false, false, true},    {"t", false, false, false, false},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(a.opt_u64(c.key).has_value(), c.u64_ok) << c.key;
    EXPECT_EQ(a.opt_u32(c.key).has_value(), c.u32_ok) << c.key;
    EXPECT_EQ(a.opt_i64(c.key).has_value(), c.i64_ok) << c.key;
    EXPECT_EQ(a.opt_f64(c.key).has_value(), c.f64_ok) << c.key;
  }
  EXPECT_EQ(*a.opt_f64("n"), 5.0);
  EXPECT_EQ(**a.opt_u64("huge"), 9223372036854775808ULL);
  EXPECT_NE(a.opt_u64("neg").error().find("invalid args `neg` for command `cmd_x`: "), std::string::npos);

  EXPECT_EQ(*a.text_list("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(a.text_list("mixed"));
  EXPECT_FALSE(a.text_list("t"));
}

TEST(CommandTable, HoldsEveryCommandOnceInOrder) {
  const auto& table = command_table();
  const auto names = table.names();
  ASSERT_EQ(names.size(), 119u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 119u);
  EXPECT_EQ(names.front(), "desktop_download_and_install_update");
  EXPECT_EQ(names.back(), "desktop_load_shell_state");
  const auto& specs = command_spec_list();
  ASSERT_EQ(specs.size(), names.size());
  for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(names[i], specs[i].name);

  std::vector<std::string> async;
  for (const auto& name : names) {
    EXPECT_GE(name.size(), 11u) << name;
    EXPECT_LE(name.size(), 47u) << name;
    if (table.find(name)->async) async.push_back(name);
  }
  EXPECT_EQ(async, (std::vector<std::string>{"desktop_download_and_install_update", "desktop_check_for_update",
                                             "desktop_pick_workspace_directory", "desktop_paper_engine_pick_pdf"}));
}

TEST(Dispatch, NamesMatchExactly) {
  for (const char* name : {"Desktop_get_app_version", "desktop_get_app_version ", " desktop_get_app_version",
                           "desktop_get_app_versio", "DESKTOP_GET_APP_VERSION", "", "x"}) {
    auto c = call(name, Json::object());
    EXPECT_FALSE(c.handled) << name;
    EXPECT_FALSE(c.answered) << name;
  }
  auto version = call("desktop_get_app_version", Json::object());
  ASSERT_TRUE(version.handled);
  ASSERT_TRUE(version.answer);
  EXPECT_EQ(*version.answer, OrderedJson(VESSA_APP_VERSION));
  EXPECT_EQ(not_found_text("nope").find("nope") != std::string::npos, true);
}

TEST(Dispatch, PlaceholdersDecodeTheirArgumentsFirst) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"desktop_list_workspace_files", "{}", "command desktop_list_workspace_files is not available yet"},
      {"desktop_list_workspace_files", R"({"dbPath":null,"limit":null,"extra":[1]})",
       "command desktop_list_workspace_files is not available yet"},
      {"create_flashcard", R"({"back":5})",
       "invalid args `front` for command `create_flashcard`: command create_flashcard missing required key front"},
      {"create_flashcard", R"({"front":5,"back":"b","source":"s"})",
       "invalid args `front` for command `create_flashcard`: invalid type: integer `5`, expected a string"},
      {"create_flashcard", R"({"front":"f","back":"b","source":"s","level":2.5})",
       "invalid args `level` for command `create_flashcard`: "},
      {"review_flashcard", R"({"flashcardId":"x","remembered":null})",
       "invalid args `remembered` for command `review_flashcard`: invalid type: null, expected a boolean"},
      {"list_local_books", R"({"limit":-1})", "invalid args `limit` for command `list_local_books`: "},
      {"list_local_books", R"({"limit":2.5})", "invalid args `limit` for command `list_local_books`: "},
      {"desktop_list_workspace_conflicts", R"({"limit":3})",
       "command desktop_list_workspace_conflicts is not available yet"},
      {"update_flashcard_reminder_config", R"({"preferredHour":4294967296})",
       "invalid args `preferredHour` for command `update_flashcard_reminder_config`: "},
      {"desktop_create_workspace", R"({"input":"x"})",
       "invalid args `input` for command `desktop_create_workspace`: invalid type: string \"x\", expected struct "
       "DesktopWorkspaceInput"},
      {"desktop_create_workspace", R"({"dbPath":1,"input":"x"})",
       "invalid args `dbPath` for command `desktop_create_workspace`: "},
      {"replace_local_books", R"({"records":{}})", "invalid args `records` for command `replace_local_books`: "},
      {"desktop_delete_paths", R"({"paths":"a"})", "invalid args `paths` for command `desktop_delete_paths`: "},
  };
  for (const auto& c : cases) {
    auto result = call(c.command, parse(c.args));
    ASSERT_TRUE(result.handled) << c.command;
    ASSERT_TRUE(result.answered) << c.command;
    EXPECT_TRUE(rejection(result).starts_with(c.expected)) << c.command << " " << c.args << " -> " << rejection(result);
  }
}

TEST(Dispatch, WholeNumbersReadAsFloats) {
  const Json object = parse(R"({"scrollDepth":1})");
  vessa::lib::Args args("update_reading_session", object);
  auto depth = args.opt_f64("scrollDepth");
  ASSERT_TRUE(depth) << depth.error();
  EXPECT_EQ(*depth, std::optional<double>(1.0));
}

TEST(Dispatch, AsynchronousCommandsRunAsTasks) {
  for (const char* name : {"desktop_check_for_update", "desktop_download_and_install_update",
                           "desktop_pick_workspace_directory", "desktop_paper_engine_pick_pdf"}) {
    std::atomic<bool> answered{false};
    std::thread::id answered_on;
    bool handled = dispatch(name, Json::object(), AppHandle{}, [&](Answer) {
      answered_on = std::this_thread::get_id();
      answered = true;
    });
    EXPECT_TRUE(handled) << name;
    vessa::core::wait_for_tasks();
    EXPECT_TRUE(answered) << name;
    EXPECT_NE(answered_on, std::this_thread::get_id()) << name;
  }
  // A synchronous one answers before dispatch returns, on the caller's thread.
  std::thread::id answered_on;
  bool answered = false;
  dispatch("desktop_get_app_version", Json::object(), AppHandle{}, [&](Answer) {
    answered_on = std::this_thread::get_id();
    answered = true;
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(CommandTableEditing, ReplaceKeepsThePlace) {
  CommandTable table;
  table.add(Command{"first_command", false, nullptr});
  table.add(Command{"second_command", false, nullptr});
  table.add(Command{"first_command", true, nullptr});
  table.replace(Command{"first_command", true, nullptr});
  EXPECT_EQ(table.names(), (std::vector<std::string>{"first_command", "second_command"}));
  EXPECT_TRUE(table.find("first_command")->async);
  EXPECT_EQ(table.find("First_command"), nullptr);
}
