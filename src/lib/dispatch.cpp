/*
 * Takes a command name with its JSON arguments, finds the entry, runs its handler and passes the
 * outcome to the caller's callback. Handlers read their arguments through Args, whose two reader
 * templates give refusals one common wording. CommandTable keeps its entries in registration
 * order, and lookups return pointers into it. dispatch runs a synchronous command on the calling
 * thread and posts an async one to the task pool; both go through run_command, which turns errors
 * and exceptions into rejections. The table must be complete before dispatching starts, because
 * queued tasks hold pointers to its entries.
 */
#include "lib/dispatch.hpp"

#include <exception>
#include <utility>

#include "core/task_pool.hpp"

namespace vessa::lib {
namespace json = core::json;

// The name is copied but the object is only referenced, so it must outlive the reader.
Args::Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

const Json* Args::find(std::string_view key) const {
  // Arguments that are not an object, such as null, count as an object without keys: optional
  // readers see absence, and required ones report a missing key.
  if (!object_.is_object()) return nullptr;
  auto found = object_.find(std::string(key));
  return found == object_.end() ? nullptr : &*found;
}

std::string Args::missing_text(std::string_view key) const {
  std::string k(key);
  return "invalid args `" + k + "` for command `" + command_ + "`: command " + command_ + " missing required key " + k;
}

std::string Args::invalid_text(std::string_view key, std::string_view complaint) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(complaint);
}

namespace {
// One reader for every scalar kind: required ones refuse a missing key, optional ones take a missing
// key or null as absent; every other value must convert.
template <class T, class Convert>
Result<T> read_required(const Args& args, std::string_view key, Convert convert) {
  const Json* value = args.find(key);
  // Only a missing key gets this text; a null value goes on to the converter and is refused as
  // ill-typed.
  if (value == nullptr) return core::fail(args.missing_text(key));
  auto read = convert(json::node_of(*value));
  if (!read) return core::fail(args.invalid_text(key, read.error()));
  return T(std::move(*read));
}

template <class T, class Convert>
Result<std::optional<T>> read_optional(const Args& args, std::string_view key, Convert convert) {
  const Json* value = args.find(key);
  // Absence is a success holding an empty optional, so handlers can tell it from a failed read.
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = convert(json::node_of(*value));
  if (!read) return core::fail(args.invalid_text(key, read.error()));
  return std::optional<T>(std::move(*read));
}
}  // namespace

Result<std::string> Args::text(std::string_view key) const {
  return read_required<std::string>(*this, key, json::as_text);
}
Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  return read_optional<std::string>(*this, key, json::as_text);
}
Result<bool> Args::flag(std::string_view key) const { return read_required<bool>(*this, key, json::as_flag); }
Result<std::optional<bool>> Args::opt_flag(std::string_view key) const {
  return read_optional<bool>(*this, key, json::as_flag);
}
Result<std::int64_t> Args::i64(std::string_view key) const {
  return read_required<std::int64_t>(*this, key, json::as_i64);
}
Result<std::optional<std::int64_t>> Args::opt_i64(std::string_view key) const {
  return read_optional<std::int64_t>(*this, key, json::as_i64);
}
Result<std::optional<std::uint32_t>> Args::opt_u32(std::string_view key) const {
  return read_optional<std::uint32_t>(*this, key, json::as_u32);
}
Result<std::optional<std::uint64_t>> Args::opt_u64(std::string_view key) const {
  return read_optional<std::uint64_t>(*this, key, json::as_u64);
}
Result<std::optional<double>> Args::opt_f64(std::string_view key) const {
  return read_optional<double>(*this, key, json::as_f64);
}
Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(*this, key, json::as_text_list);
}

// ---- Table.
void CommandTable::add(Command command) {
  // The later command is dropped without notice; use replace to override an entry.
  if (find(command.name) != nullptr) return;  // names are unique; the first registration stands
  commands_.push_back(std::move(command));
}

void CommandTable::replace(Command command) {
  for (auto& existing : commands_) {
    if (existing.name == command.name) {
      // Overwriting in place keeps the order that names() reports. One match is enough, since
      // neither add nor replace can create a duplicate.
      existing = std::move(command);
      return;
    }
  }
  commands_.push_back(std::move(command));
}

// The pointer refers into the vector, so a later append may invalidate it.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& command : commands_) out.push_back(command.name);
  return out;
}

std::size_t CommandTable::size() const { return commands_.size(); }

// ---- Dispatch.
namespace {
// Both bounds must cover every registered name, or dispatch would report a command in the table as
// unknown. embed_texts, with 11 characters, sits exactly on the lower one.
constexpr std::size_t kShortestName = 11;
constexpr std::size_t kLongestName = 47;

// Runs the handler and turns its outcome into the answer; nothing thrown inside leaves here.
Answer run_command(const Command& command, const Json& args, AppHandle& app) {
  try {
    Args reader(command.name, args);
    auto outcome = command.run(reader, app);
    if (!outcome) return std::unexpected(OrderedJson(outcome.error()));
    // A value that cannot be written (text that is not UTF-8) rejects with the writer's complaint.
    (void)outcome->dump();
    // The answer leaves only after it has been written out once inside the try, so a writing error
    // becomes a rejection here and does not surface in the callback.
    return std::move(*outcome);
  } catch (const std::exception& error) {
    return std::unexpected(OrderedJson(std::string(error.what())));
  } catch (...) {
    // Something thrown that is not a std::exception carries no readable message, so the command's
    // name stands in.
    return std::unexpected(OrderedJson(std::string("command " + command.name + " failed")));
  }
}
}  // namespace

bool dispatch(std::string_view name, const Json& args, AppHandle app, std::function<void(Answer)> respond) {
  // Rejects impossible lengths before the linear search; both limits are inclusive.
  if (name.size() < kShortestName || name.size() > kLongestName) return false;
  const Command* command = command_table().find(name);
  if (command == nullptr) return false;
  if (!command->async) {
    // The callback is called outside run_command's try, so an exception of its own is not turned
    // into an answer.
    respond(run_command(*command, args, app));
    return true;
  }
  // The table lives for the whole process, so the task may keep a pointer to its entry.
  core::post_task([command, args, app = std::move(app), respond = std::move(respond)]() mutable {
    respond(run_command(*command, args, app));
  });
  // Here true means only that the task was posted; the answer may come later.
  return true;
}

std::string not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string not_allowed_text(std::string_view name) {
  return "command " + std::string(name) + " not allowed by the window's permissions";
}

}  // namespace vessa::lib
