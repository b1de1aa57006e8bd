#pragma once
// What a command handler or a scheduler may use of the running application. Kept below the
// dispatcher so that the schedulers and the commands' subsystems can take one without the command table.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vessa::lib {

// Any thread may call `emit`.
struct AppHandle {
  std::function<void(std::string_view event, const core::OrderedJson& payload)> emit;
  // Native pickers (folder, PDF file); tests and the command-line runner replace them.
  std::function<std::optional<std::string>()> pick_folder;
  std::function<std::optional<std::string>()> pick_pdf;
};

}  // namespace vessa::lib
