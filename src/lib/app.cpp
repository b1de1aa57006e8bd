#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop_shell/base/app_config.hpp"
#include "lib/dispatch.hpp"
#include "lib/startup.hpp"
#include "paper_engine/worker.hpp"
#include "platform/gui/window_shell.hpp"

namespace vessa::lib {
namespace {

namespace gui = platform::gui;

gui::PageAnswer to_page_answer(const Answer& answer) {
  if (answer) return {true, core::json::write_compact(*answer)};
  return {false, core::json::write_compact(answer.error())};
}

// The command handler of the window: every granted call goes to the dispatcher.
gui::CommandHandler make_command_handler(AppHandle app) {
  return [app](const std::string& name, const std::string& args_json, gui::Respond respond) {
    auto args = core::json::parse(args_json);
    if (!args) {
      respond({false, core::json::write_compact(core::OrderedJson(args.error()))});
      return;
    }
    const bool handled =
        dispatch(name, *args, app, [respond](Answer answer) { respond(to_page_answer(answer)); });
    if (!handled) respond({false, core::json::write_compact(core::OrderedJson(not_found_text(name)))});
  };
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The program is also its own paper worker; a worker step builds nothing of the application.
  if (auto code = paper_engine::run_if_requested(args)) return *code;
  args.clear();  // the application takes no arguments of its own

  if (!gui::init_toolkit()) {
    std::fprintf(stderr, "error while running vessamark: cannot open the display\n");
    return 1;
  }

  gui::WindowSpec spec;
  spec.label = config::kWindowLabel;
  spec.title = config::kWindowTitle;
  spec.width = config::kWindowWidth;
  spec.height = config::kWindowHeight;
  spec.min_width = config::kWindowMinWidth;
  spec.min_height = config::kWindowMinHeight;

  // The dialog layer (pickers) and the updater layer are set up before the setup hook and the
  // dispatcher; the updater reads its feed and key from the built-in configuration when it runs.
  gui::WindowShell* shell_ptr = nullptr;
  AppHandle app;
  app.pick_folder = [&shell_ptr]() {
    std::optional<std::string> picked;
    gui::run_on_main_and_wait([&] { picked = shell_ptr->pick_folder(); });
    return picked;
  };
  app.pick_pdf = [&shell_ptr]() {
    std::optional<std::string> picked;
    gui::run_on_main_and_wait([&] { picked = shell_ptr->pick_pdf(); });
    return picked;
  };
  app.emit = [&shell_ptr](std::string_view event, const core::OrderedJson& payload) {
    if (shell_ptr) shell_ptr->emit(event, core::json::write_compact(payload));
  };

  gui::WindowShell shell(spec, make_command_handler(app));
  shell_ptr = &shell;
  shell.set_not_allowed_text([](const std::string& name) { return not_allowed_text(name); });
  shell.open();

  if (auto setup = run_setup_hook(app); !setup) {
    std::fprintf(stderr, "error while running vessamark: setup failed: %s\n", setup.error().c_str());
    return 1;
  }
  shell.run();
  // The window is closed: end the process here. Background threads and tasks (bridge, schedulers,
  // pickers, update checks) end with it; nothing is buffered, since every write is made whole.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vessa::lib
