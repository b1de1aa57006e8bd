#pragma once
// The declared argument lists of every command, and the placeholders built from them.
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatch.hpp"

namespace vessa::lib {

enum class ArgKind { Text, Bool, I64, U32, U64, F64, TextList, Record, RecordList };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional;
  std::string_view record;  // the record type's name, for Record and RecordList
};

struct CommandSpec {
  std::string_view name;
  bool async;
  std::vector<ArgSpec> args;
};

ArgSpec req(std::string_view key, ArgKind kind);
ArgSpec opt(std::string_view key, ArgKind kind);
ArgSpec rec(std::string_view key, std::string_view record);
ArgSpec recs(std::string_view key, std::string_view record);
ArgSpec opt_recs(std::string_view key, std::string_view record);

// All 119 entries in registration order.
const std::vector<CommandSpec>& command_spec_list();
// Decodes the arguments in order; the first failure is the rejection text.
core::Status decode_spec_args(const Args& args, const std::vector<ArgSpec>& specs);
std::string not_available_text(std::string_view name);
// A fresh table: placeholders, the shell's own commands, then each subsystem's replacements.
CommandTable build_command_table();

}  // namespace vessa::lib
