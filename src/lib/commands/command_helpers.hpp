#pragma once
// What every subsystem's command entries share: an argument decoded or the call rejected with the
// reader's text, and an operation's result turned into the answer (each record's JSON writer is
// found next to its type).
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/dispatch.hpp"

// Unwraps a decoded argument or returns its rejection text from the handler.
#define VESSA_ARG(name, expr) VESSA_TRY(auto name, expr)

namespace vessa::lib::commands {

// A synchronous entry whose handler needs only its arguments.
inline Command sync(std::string name, std::function<Result<OrderedJson>(const Args&)> run) {
  return Command{std::move(name), false, [run = std::move(run)](const Args& args, AppHandle&) { return run(args); }};
}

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
