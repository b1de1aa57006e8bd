#pragma once
#include "core/result.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {
// The setup hook: starts the background services in order. A bridge start failure is reported on
// standard error and in the bridge status, and the later steps run all the same; the watcher's
// failure is ignored; the schedulers cannot fail.
core::Status run_setup_hook(const AppHandle& app);
}  // namespace vessa::lib
