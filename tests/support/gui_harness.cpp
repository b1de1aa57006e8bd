/*
 * Lets a test wait without blocking the window, by turning the GTK main loop until a condition
 * holds, and builds a synchronous page call on that.
 */
#include "support/gui_harness.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace vessa::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

std::string evaluate_sync(platform::gui::WindowShell& shell, const std::string& function_body) {
  // Shared with the callback, which may still run after a timeout has ended this call.
  auto result = std::make_shared<std::string>();
  auto finished = std::make_shared<bool>(false);
  shell.evaluate(function_body, [result, finished](std::string value) {
    *result = std::move(value);
    *finished = true;
  });
  if (!pump_until([&] { return *finished; })) return "timeout";
  return *result;
}

}  // namespace vessa::testing
