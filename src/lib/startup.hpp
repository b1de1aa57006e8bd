#pragma once
#include "core/result.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {
// The setup hook: starts the background services in order. A bridge start failure is returned and
// stops the later steps; the watcher's failure is ignored; the schedulers cannot fail.
core::Status run_setup_hook(const AppHandle& app);
}  // namespace vessa::lib
