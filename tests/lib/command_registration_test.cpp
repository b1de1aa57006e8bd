/*
 * Checks the builder that turns typed argument declarations and a handler into a Command. The
 * declarations give the command its argument specs, and run() wraps the handler so that JSON
 * arguments are decoded one by one before it is called. Two tests build a command and run it
 * directly through outcome(), which flattens success and rejection to one string; the last
 * registers commands in a local table and checks the TypeScript text generated from the same
 * specs. The program's own command table is not touched here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"

using namespace vessa::lib;
using vessa::core::Json;
using vessa::core::OrderedJson;
using vessa::core::Result;

namespace {
struct Pair {
  std::string left;
  std::string right;
};
// The shape is a function-local static, so the reference handed to the argument declarations stays
// valid while the tests run. Its first string is the record name that later appears in the spec
// and in the TypeScript type.
const vessa::core::json::Shape<Pair>& pair_shape() {
  namespace json = vessa::core::json;
  static const json::Shape<Pair> shape{
      "PairRecord", {json::text_field("left", &Pair::left), json::text_field("right", &Pair::right)}};
  return shape;
}

Json parse(const char* text) {
  auto value = vessa::core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Runs the command without the dispatcher and prefixes the result with ok or err, so one
// starts_with check covers both outcomes. app is taken by value; a handler works on this copy, but
// a lambda inside it that captures by reference still reaches the caller's objects.
std::string outcome(const Command& command, const char* args, AppHandle app = {}) {
  const Json object = parse(args);
  auto answer = command.run(Args(command.name, object), app);
  return answer ? "ok " + answer->dump() : "err " + std::string(answer.error());
}

// A then-step that refuses "bad": it runs in the argument's turn.
Arg<std::string> checked(std::string_view key) {
  return arg::then(arg::text(key), [](const Args& a, std::string text) -> Result<std::string> {
    if (text == "bad") return vessa::core::fail("refused " + text);
    return text;
  });
}
}  // namespace

// The handler gets each declared value, typed, in declared order; the first argument that fails
// rejects the call and the handler never runs.
TEST(CommandRegistration, HandlerReceivesTheDecodedValuesInOrder) {
  int ran = 0;
  const Command command =
      vessa::lib::command("sample_command", arg::text("name"), arg::opt_u64("limit"), checked("path"),
                          arg::records("pairs", pair_shape()), arg::opt_flag("force"))
          .run([&ran](const std::string& name, std::optional<std::uint64_t> limit, const std::string& path,
                      const std::vector<Pair>& pairs, std::optional<bool> force) -> Result<OrderedJson> {
            ++ran;
            // An absent limit is written as null and an absent force as false, so the second case,
            // with limit 3 and force null, gives ["n",3,"p",0,false].
            OrderedJson out = OrderedJson::array(
                {name, limit ? OrderedJson(*limit) : OrderedJson(nullptr), path, pairs.size(), force.value_or(false)});
            return out;
          });
  EXPECT_FALSE(command.async);
  ASSERT_EQ(command.args.size(), 5u);
  EXPECT_EQ(command.args[2].key, "path");
  EXPECT_EQ(command.args[2].kind, ArgKind::Text);  // a checked text is still declared as a text
  EXPECT_EQ(command.args[3].record, "PairRecord");

  struct Case {
    const char* args;
    const char* expected;
  };
  const std::vector<Case> cases{
      {R"({"name":"n","path":"p","pairs":[{"left":"a","right":"b"}],"force":true})", R"(ok ["n",null,"p",1,true])"},
      {R"({"name":"n","limit":3,"path":"p","pairs":[],"force":null})", R"(ok ["n",3,"p",0,false])"},
      // The step's refusal comes in its turn: after the name and the limit, before the pairs.
      {R"({"name":"n","path":"bad","pairs":5})", "err refused bad"},
      {R"({"name":"n","limit":-1,"path":"bad"})", "err invalid args `limit` for command `sample_command`: "},
      {R"({"path":"bad"})",
       "err invalid args `name` for command `sample_command`: command sample_command missing required key name"},
      {R"({"name":"n","path":"p","pairs":[{"left":"a"}]})",
       "err invalid args `pairs` for command `sample_command`: missing field `right`"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(outcome(command, c.args).starts_with(c.expected)) << c.args << " -> " << outcome(command, c.args);
  // Two of the six cases reach the handler. The second outcome() call in the loop's message is
  // evaluated just on failure, so it does not add to the count while the checks pass.
  EXPECT_EQ(ran, 2);
}

TEST(CommandRegistration, HandlerTakingTheApplicationGetsIt) {
  std::vector<std::string> events;
  AppHandle app;
  // The event name arrives as a view, so the vector stores its own copy to read after the call.
  app.emit = [&events](std::string_view event, const OrderedJson&) { events.emplace_back(event); };
  const Command command = async_command("emitting_command", arg::text("event"))
                              .run([](const std::string& event, AppHandle& handle) -> Result<OrderedJson> {
                                handle.emit(event, OrderedJson(nullptr));
                                return OrderedJson(nullptr);
                              });
  EXPECT_TRUE(command.async);
  EXPECT_EQ(outcome(command, R"({"event":"done"})", app), "ok null");
  EXPECT_EQ(events, (std::vector<std::string>{"done"}));
}

// Each kind's TypeScript type; optional ones may be left out or null; a command without arguments
// takes no key at all.
TEST(CommandRegistration, TypeScriptTypesFollowTheDeclarations) {
  CommandTable table;
  auto none = [] { return Result<OrderedJson>(OrderedJson(nullptr)); };
  table.add(vessa::lib::command("no_arguments").run(none));
  table.add(vessa::lib::command("every_kind", arg::text("name"), arg::opt_text("note"), arg::flag("on"),
                                arg::opt_i64("n"), arg::opt_u32("hour"), arg::opt_f64("depth"), arg::text_list("paths"),
                                arg::record("pair", pair_shape()), arg::opt_records("pairs", pair_shape()),
                                arg::value("fields"))
                .run([](auto&&...) { return Result<OrderedJson>(OrderedJson(nullptr)); }));
  const std::string types = typescript_command_types(table);
  EXPECT_NE(types.find("  no_arguments: Record<string, never>;\n"), std::string::npos) << types;
  EXPECT_NE(types.find("  every_kind: { name: string; note?: string | null; on: boolean; n?: number | null; "
                       "hour?: number | null; depth?: number | null; paths: string[]; pair: ArgRecord<\"PairRecord\">; "
                       "pairs?: ArgRecord<\"PairRecord\">[] | null; fields: Record<string, unknown>; };\n"),
            std::string::npos)
      << types;
  // The first registered command follows the opening brace directly, which ties the output to
  // registration order.
  EXPECT_NE(types.find("export interface CommandArgs {\n  no_arguments"), std::string::npos) << types;
}
