#pragma once
// Helpers for tests that drive the real window under Xvfb.
#include <chrono>
#include <functional>
#include <string>

#include "platform/gui/window_shell.hpp"

namespace vessa::testing {
// Iterates the GTK main loop until `done()` or the deadline; true when done.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs an async function body in the page and waits for its value as JSON text.
std::string evaluate_sync(platform::gui::WindowShell& shell, const std::string& function_body);
}  // namespace vessa::testing
