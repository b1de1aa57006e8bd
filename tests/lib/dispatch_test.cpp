/*
 * Tests command handling from the single argument readers up to the full registered table. Several
 * tests go through call(), which dispatches by name and waits for background tasks, so they see a
 * finished answer; rejection() then pulls out the error text. The table is compared with a text
 * file of declarations, and the last test derives its calls from the table's own specs, so a newly
 * registered command is covered without a new case. That last test changes HOME, which is state of
 * the whole process, before it dispatches anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
  // The callback holds a reference to the local out, so pending tasks have to finish before this
  // function returns. Without the wait an asynchronous command could also look unanswered.
  vessa::core::wait_for_tasks();
  return out;
}
// Gives a fixed placeholder for a success or for an error that is not a string, so a failed
// comparison prints something readable and get<std::string>() is not tried on another type.
std::string rejection(const Call& c) {
  return !c.answer && c.answer.error().is_string() ? c.answer.error().get<std::string>() : std::string("<none>");
}
}  // namespace

TEST(ArgsDecoding, ScalarReaders) {
  // big is 2^32, one above the largest u32, and huge is 2^63, one above the largest i64, so each
  // falls just outside one reader while u64 still takes it.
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
  // Optional means absent or null: a value of the wrong type is still rejected, not treated as
  // missing.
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
  // A row lists which readers take the value: -1 fails both unsigned readers, 2.5 is taken as a
  // float alone, and the string is refused by the four of them.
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

// One line per command as registered: name, "async", then each argument as key:kind, the record type
// in <>, a "?" when optional.
std::string declaration(const Command& command) {
  // Indexed by the number behind ArgKind, so the names must stay in the enumerators' order, and a
  // new kind needs its name at the matching place.
  static const char* const kinds[] = {"text", "bool", "i64", "u32", "u64", "f64", "text_list", "record", "records", "value"};
  std::string line = command.name + (command.async ? " async" : "");
  for (const auto& spec : command.args) {
    // An optional u64 argument with the key limit adds " limit:u64?" to the line.
    line += " " + std::string(spec.key) + ":" + kinds[static_cast<int>(spec.kind)];
    if (!spec.record.empty()) line += "<" + std::string(spec.record) + ">";
    if (spec.optional) line += "?";
  }
  return line;
}

// The registrations, in order, with their declared arguments: the specified commands first in their
// order, then the window's own.
TEST(CommandTable, HoldsEveryCommandOnceInOrder) {
  const auto& table = command_table();
  const auto names = table.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name registered twice";

  std::ifstream golden(std::string(VESSA_SOURCE_DIR) + "/tests/lib/command_declarations.txt");
  ASSERT_TRUE(golden) << "tests/lib/command_declarations.txt";
  std::vector<std::string> expected;
  // The file is read line by line without trimming, so a blank line counts as an expected command
  // and breaks the comparison.
  for (std::string line; std::getline(golden, line);) expected.push_back(line);
  std::vector<std::string> registered;
  for (const auto& command : table.commands()) registered.push_back(declaration(command));
  // Order, kinds and the optional marks all count here: a changed registration needs the same
  // change in the text file.
  EXPECT_EQ(registered, expected);

  constexpr std::size_t specified = 119;
  ASSERT_GE(names.size(), specified);
  EXPECT_EQ(names.front(), "desktop_download_and_install_update");
  EXPECT_EQ(names[specified - 1], "desktop_load_shell_state");
  // Indexes 0 to 118 are the specified commands and 119 onwards the window's, so a window command
  // registered too early, or a specified one appended without raising the count, fails in one of
  // these two loops.
  for (std::size_t i = 0; i < specified; ++i) EXPECT_FALSE(names[i].starts_with("window_")) << names[i];
  for (std::size_t i = specified; i < names.size(); ++i) EXPECT_TRUE(names[i].starts_with("window_")) << names[i];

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
  // Near misses in case, surrounding spaces and a cut last letter: lookup neither trims nor folds
  // case, and an unknown name leaves the callback uncalled.
  for (const char* name : {"Desktop_get_app_version", "desktop_get_app_version ", " desktop_get_app_version",
                           "desktop_get_app_versio", "DESKTOP_GET_APP_VERSION", "", "x"}) {
    auto c = call(name, Json::object());
    EXPECT_FALSE(c.handled) << name;
    EXPECT_FALSE(c.answered) << name;
  }
  auto version = call("desktop_get_app_version", Json::object());
  ASSERT_TRUE(version.handled);
  ASSERT_TRUE(version.answer);
  EXPECT_EQ(*version.answer, OrderedJson("1.0.3"));  // the released version the updater compares with
  EXPECT_EQ(not_found_text("nope").find("nope") != std::string::npos, true);
}

// Every command reads its arguments in table order before it does anything; the first bad one rejects.
TEST(Dispatch, ArgumentsAreDecodedFirst) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // Some cases carry more than one fault to show which is reported. For create_flashcard with back
  // 5 and no front, the missing front wins; for desktop_create_workspace with dbPath 1 and input
  // "x", dbPath wins. 4294967296 is one above the u32 range.
  const std::vector<Case> cases{
      {"desktop_paper_engine_forget", R"({"key":5})", "invalid args `key` for command `desktop_paper_engine_forget`: "},
      {"desktop_list_workspace_files", R"({"limit":-1})",
       "invalid args `limit` for command `desktop_list_workspace_files`: "},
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
      {"desktop_list_workspace_conflicts", R"({"workspaceId":3})",
       "invalid args `workspaceId` for command `desktop_list_workspace_conflicts`: "},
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
    // Captured by reference and local to the loop body, so wait_for_tasks() must come before the
    // end of the round. The callback stores the thread id before it raises the atomic flag, so a
    // reader that sees the flag also sees the id.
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
  // The handlers are null because nothing here runs a command; the checks look at names, places
  // and the async flag.
  table.add(Command{"first_command", false, nullptr});
  table.add(Command{"second_command", false, nullptr});
  table.add(Command{"first_command", true, nullptr});
  EXPECT_FALSE(table.find("first_command")->async);  // the first registration stands
  table.replace(Command{"first_command", true, nullptr});
  EXPECT_EQ(table.names(), (std::vector<std::string>{"first_command", "second_command"}));
  EXPECT_TRUE(table.find("first_command")->async);
  EXPECT_EQ(table.find("First_command"), nullptr);
}

// Every registered entry, the window's own included, reads exactly the declared arguments in the
// declared order: with the arguments before one given good values and that one and all after it
// ill-typed, the rejection names that one; a required one left out is named as missing; an optional
// one given null counts as absent and the next one is looked at.
TEST(CommandTable, HandlersDecodeTheDeclaredArgumentsInOrder) {
  // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/vessa-dispatch-XXXXXX";
  const std::string home = mkdtemp(pattern);
  const char* saved = std::getenv("HOME");
  // Copied now, since the pointer from getenv may stop being valid once setenv changes the
  // variable.
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", home.c_str(), 1);  // a handler that ran by mistake touches only this folder

  // Texts are paths inside the private folder too, as several of them are paths.
  auto good = [&home](const ArgSpec& spec) -> std::optional<Json> {
    if (spec.key == "kind") return Json("articles");  // a library kind, read by its name
    switch (spec.kind) {
      case ArgKind::Text: return Json(home + "/x");
      case ArgKind::Bool: return Json(true);
      case ArgKind::I64:
      case ArgKind::U32:
      case ArgKind::U64:
      case ArgKind::F64: return Json(1);
      case ArgKind::TextList: return Json::array({home + "/x"});
      // An empty list is well formed whatever the record type, so no field values are needed.
      case ArgKind::RecordList: return Json::array();
      case ArgKind::Record: return std::nullopt;  // its fields are the owning subsystem's
      case ArgKind::Value: return Json::object();
    }
    return std::nullopt;
  };
  // A string is ill-typed for the kinds tested below other than Text, which gets a number instead.
  auto bad = [](const ArgSpec& spec) { return spec.kind == ArgKind::Text ? Json(12345) : Json("not this type"); };

  for (const auto& spec : command_table().commands()) {
    const std::string& name = spec.name;
    Json accepted = Json::object();  // good values of the arguments before the one under test
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      Json args = accepted;
      // With three arguments and i = 1, the first is good and the second and third are ill-typed;
      // the rejection must name the second. A handler that read the third first would name that
      // one instead.
      for (std::size_t j = i; j < spec.args.size(); ++j) args[std::string(spec.args[j].key)] = bad(spec.args[j]);
      const std::string key(spec.args[i].key);
      const std::string prefix = "invalid args `" + key + "` for command `" + name + "`: ";

      if (spec.args[i].kind != ArgKind::Value) {  // any value is one, null included
        auto ill_typed = call(name, args);
        ASSERT_TRUE(ill_typed.handled && ill_typed.answered) << name;
        EXPECT_TRUE(rejection(ill_typed).starts_with(prefix)) << name << " " << key << " -> " << rejection(ill_typed);
        // The prefix is shared by both kinds of rejection, so this makes sure that a wrong type is
        // not reported as a missing key.
        EXPECT_EQ(rejection(ill_typed).find("missing required key"), std::string::npos) << name << " " << key;
      }

      if (!spec.args[i].optional) {
        // args still holds ill-typed values for the later arguments, so this also shows that the
        // missing key is reported ahead of them.
        args.erase(key);
        auto left_out = call(name, args);
        EXPECT_EQ(rejection(left_out), prefix + "command " + name + " missing required key " + key) << name;
      } else if (i + 1 < spec.args.size()) {  // the last one would let the handler run
        // The next argument is still ill-typed, so a rejection naming it shows that the null was
        // accepted and decoding went on.
        args[key] = nullptr;
        auto as_null = call(name, args);
        const std::string next(spec.args[i + 1].key);
        EXPECT_TRUE(rejection(as_null).starts_with("invalid args `" + next + "` for command `" + name + "`: "))
            << name << " " << key << " null -> " << rejection(as_null);
      }

      auto value = good(spec.args[i]);
      if (!value) break;  // later arguments cannot be reached without a well-formed record
      accepted[key] = *value;
    }
  }
  if (saved) setenv("HOME", saved_home.c_str(), 1);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::filesystem::remove_all(home, ec);
}
