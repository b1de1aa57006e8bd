#pragma once
// What every subsystem's command entries share: the registration (declared arguments and a handler
// that receives their values), and an operation's result turned into the answer (each record's JSON
// writer is found next to its type).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/command_table.hpp"
#include "lib/commands/registrations.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib::commands {
using namespace vessa::lib::arg;

// The handlers' parameter types, one per argument reader.
using Text = std::string;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptI64 = std::optional<std::int64_t>;
using OptU32 = std::optional<std::uint32_t>;
using OptU64 = std::optional<std::uint64_t>;
using OptF64 = std::optional<double>;
using TextList = std::vector<std::string>;

template <class T>
Result<OrderedJson> record_json(const Result<T>& item) {
  if (!item) return core::fail(item.error());
  return OrderedJson(to_json(*item));
}

template <class T>
Result<OrderedJson> optional_json(const Result<std::optional<T>>& item) {
  if (!item) return core::fail(item.error());
  if (!*item) return OrderedJson(nullptr);
  return OrderedJson(to_json(**item));
}

template <class T>
Result<OrderedJson> list_json(const Result<std::vector<T>>& items) {
  if (!items) return core::fail(items.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *items) out.push_back(to_json(item));
  return out;
}

inline Result<OrderedJson> null_json(const core::Status& status) {
  if (!status) return core::fail(status.error());
  return OrderedJson(nullptr);
}

}  // namespace vessa::lib::commands
