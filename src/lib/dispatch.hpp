#pragma once
// The command dispatcher: a command name and one JSON argument object in, one answer out.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/base/app_handle.hpp"

namespace vessa::lib {
using core::Json;
using core::OrderedJson;
using core::Result;

// A call's argument object, read key by key. Rejection texts are the window shell's own:
//   missing:   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   ill-typed: "invalid args `{key}` for command `{command}`: {reader's complaint}" (null included)
// Optional readers take a missing key or null as absent.
class Args {
 public:
  Args(std::string_view command, const Json& object);
  std::string_view command() const { return command_; }
  const Json* find(std::string_view key) const;  // nullptr when missing

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<bool>> opt_flag(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<double>> opt_f64(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  template <class R>
  Result<R> record(std::string_view key, const core::json::Shape<R>& shape) const;
  template <class R>
  Result<std::vector<R>> records(std::string_view key, const core::json::Shape<R>& shape) const;
  template <class R>
  Result<std::optional<std::vector<R>>> opt_records(std::string_view key, const core::json::Shape<R>& shape) const;

  // The two texts, for readers of types not covered above.
  std::string missing_text(std::string_view key) const;
  std::string invalid_text(std::string_view key, std::string_view complaint) const;

 private:
  std::string command_;
  const Json& object_;
};

// The kinds an argument is read as; records name their type.
enum class ArgKind { Text, Bool, I64, U32, U64, F64, TextList, Record, RecordList, Value };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional;
  std::string_view record;  // the record type's name, for Record and RecordList
};

struct Command {
  std::string name;
  bool async = false;  // runs on the task pool, answers when done
  // The value to resolve with, or the rejection text. Decodes every argument in declared order first.
  std::function<Result<OrderedJson>(const Args&, AppHandle&)> run;
  std::vector<ArgSpec> args;  // the declared arguments, in decode order
};

class CommandTable {
 public:
  void add(Command command);      // appends; the name must be new
  void replace(Command command);  // replaces the entry of the same name (keeps its place), else appends
  const Command* find(std::string_view name) const;  // exact, case-sensitive, whole name
  std::vector<std::string> names() const;            // in registration order
  const std::vector<Command>& commands() const { return commands_; }
  std::size_t size() const;

 private:
  std::vector<Command> commands_;
};

// The full table of the program, built once.
const CommandTable& command_table();

// An answer: Ok(value) resolves, Err(value) rejects (the error text as a JSON string).
using Answer = std::expected<OrderedJson, OrderedJson>;

// Finds the command and runs it: synchronous ones on the calling thread before returning, async ones
// on the task pool. Returns false, without calling `respond`, for a name not in the table.
bool dispatch(std::string_view name, const Json& args, AppHandle app, std::function<void(Answer)> respond);

// The library's commands (reading, clips, flashcards, articles, papers, books, annotations,
// viewpoints) into `table`, each replacing an entry of the same name: for a table of the library alone.
void add_library_commands(CommandTable& table);

// Window shell texts.
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

}  // namespace vessa::lib

#include "lib/dispatch_args.inl"
