/*
 * Defines the argument readers, the program's command table and the TypeScript text made from it.
 * Each reader pairs an ArgSpec, which describes the argument, with a function that fetches its
 * value from Args. The add_* functions join those readers to handlers, and build_command_table
 * runs them in a fixed order over one table. command_table keeps a single built table for the
 * whole process, while typescript_command_types walks whichever table it is given and uses only
 * names and specs, so no handler runs.
 */
#include "lib/command_table.hpp"

#include <string>
#include <utility>
#include <vector>

#include "lib/commands/registrations.hpp"

namespace vessa::lib {

namespace arg {
namespace {
// A scalar reader of Args under the declared key.
template <class T>
Arg<T> scalar(std::string_view key, ArgKind kind, bool optional, Result<T> (Args::*reader)(std::string_view) const) {
  // The lambda captures the key as a string_view, so the characters must outlive the table; the
  // string literals used in registrations do. The last spec field stays empty because only record
  // kinds carry a type name.
  return {{key, kind, optional, {}}, [key, reader](const Args& a) { return (a.*reader)(key); }};
}
}  // namespace

Arg<std::string> text(std::string_view key) { return scalar(key, ArgKind::Text, false, &Args::text); }
Arg<std::optional<std::string>> opt_text(std::string_view key) {
  // The `true` and the optional reader belong together: the flag shapes the TypeScript type, the
  // reader shapes decoding, and nothing checks one against the other.
  return scalar(key, ArgKind::Text, true, &Args::opt_text);
}
Arg<bool> flag(std::string_view key) { return scalar(key, ArgKind::Bool, false, &Args::flag); }
Arg<std::optional<bool>> opt_flag(std::string_view key) { return scalar(key, ArgKind::Bool, true, &Args::opt_flag); }
Arg<std::int64_t> i64(std::string_view key) { return scalar(key, ArgKind::I64, false, &Args::i64); }
Arg<std::optional<std::int64_t>> opt_i64(std::string_view key) {
  return scalar(key, ArgKind::I64, true, &Args::opt_i64);
}
Arg<std::optional<std::uint32_t>> opt_u32(std::string_view key) {
  return scalar(key, ArgKind::U32, true, &Args::opt_u32);
}
Arg<std::optional<std::uint64_t>> opt_u64(std::string_view key) {
  return scalar(key, ArgKind::U64, true, &Args::opt_u64);
}
Arg<std::optional<double>> opt_f64(std::string_view key) { return scalar(key, ArgKind::F64, true, &Args::opt_f64); }
Arg<std::vector<std::string>> text_list(std::string_view key) {
  return scalar(key, ArgKind::TextList, false, &Args::text_list);
}
Arg<core::Json> value(std::string_view key) {
  return {{key, ArgKind::Value, false, {}}, [key](const Args& a) -> Result<core::Json> {
            const core::Json* found = a.find(key);
            // A null pointer means the key is absent; a JSON null is a found element and passes on
            // to the handler.
            if (found == nullptr) return core::fail(a.missing_text(key));
            return *found;
          }};
}
}  // namespace arg

CommandTable build_command_table() {
  CommandTable table;
  // The specified commands, in their order; each subsystem's blocks are placed where they stand in it.
  add_update_commands(table);
  add_app_version_command(table);
  add_scheduler_commands(table);
  add_reading_commands(table);
  add_search_commands(table);
  add_clip_and_flashcard_commands(table);
  add_research_commands(table);
  add_intelligence_commands(table);
  add_workspace_commands(table);
  add_library_record_commands(table);
  add_bridge_commands(table);
  add_files_commands(table);
  add_note_export_commands(table);
  add_model_asset_commands(table);
  add_shell_commands(table);
  add_paper_commands(table);
  add_shell_state_loader(table);
  // The window's own commands, after the specified ones.
  add_window_library_commands(table);
  add_window_commands(table);
  return table;
}

const CommandTable& command_table() {
  // Built on the first call; C++ guarantees that concurrent first callers wait for that one
  // initialisation.
  static const CommandTable table = build_command_table();
  return table;
}

namespace {
// Gives the bare type only; the caller adds the optional mark and `| null`.
std::string typescript_type(const ArgSpec& spec) {
  switch (spec.kind) {
    case ArgKind::Text:
      return "string";
    case ArgKind::Bool:
      return "boolean";
    case ArgKind::I64:
    case ArgKind::U32:
    case ArgKind::U64:
    case ArgKind::F64:
      return "number";
    case ArgKind::TextList:
      return "string[]";
    case ArgKind::Record:
      return "ArgRecord<\"" + std::string(spec.record) + "\">";
    case ArgKind::RecordList:
      return "ArgRecord<\"" + std::string(spec.record) + "\">[]";
    case ArgKind::Value:
      return "Record<string, unknown>";
  }
  // Reached only by a kind outside the enumerators above. With no default case, compilers can warn
  // when a new ArgKind is not handled.
  return "unknown";
}
}  // namespace

std::string typescript_command_types(const CommandTable& table) {
  std::string out =
      "// The program's commands and their arguments, written at build time from the command\n"
      "// registrations (vessa-command-types): not to be edited.\n"
      "import type { ArgRecords } from \"../arg_records\";\n"
      "\n"
      "// A record argument: the front-end's own type where it has one, else a plain object.\n"
      "type ArgRecord<N extends string> = N extends keyof ArgRecords ? ArgRecords[N] : Record<string, unknown>;\n"
      "\n"
      "export interface CommandArgs {\n";
  for (const auto& command : table.commands()) {
    // Names and keys are printed unquoted, so both must be valid TypeScript identifiers.
    out += "  " + command.name + ": ";
    if (command.args.empty()) {
      // Not `{}`, which would take any object: a key given to a command without arguments is a mistake.
      out += "Record<string, never>;\n";
      continue;
    }
    out += "{";
    for (const auto& spec : command.args) {
      out += " " + std::string(spec.key);
      // The dispatcher takes null for an absent optional argument.
      out += spec.optional ? "?: " + typescript_type(spec) + " | null;" : ": " + typescript_type(spec) + ";";
    }
    // Example: end_reading_session gives `end_reading_session: { sessionId: string; dbPath?:
    // string | null; };`.
    out += " };\n";
  }
  out += "}\n\nexport type CommandName = keyof CommandArgs;\n";
  return out;
}

}  // namespace vessa::lib
