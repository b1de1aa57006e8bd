// vessa-invoke COMMAND [JSON-ARGUMENTS]: runs one command through the program's own dispatcher and
// table, in this process, against the same per-user data folder as the desktop program.
//   resolved: the compact JSON answer on stdout, exit 0
//   rejected: the rejection value (a JSON string) on stdout, exit 1
//   unknown command: the not-found text on stdout, exit 2; bad usage or arguments: stderr, exit 2
// Events go to stderr as "event NAME PAYLOAD". The pickers answer from VESSA_INVOKE_PICK_FOLDER and
// VESSA_INVOKE_PICK_PDF (unset: the user cancelled).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task_pool.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/worker.hpp"

namespace {
using vessa::core::Json;
using vessa::core::OrderedJson;
namespace json = vessa::core::json;

std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string compact(const OrderedJson& value) {
  try {
    return json::write_compact(value);
  } catch (const std::exception& error) {
    return json::write_compact(OrderedJson(std::string(error.what())));
  }
}
}  // namespace

int main(int argc, char** argv) {
  // Paper jobs start the running program as their worker; like the desktop program, this one serves
  // as that worker when asked, so a parse through vessa-invoke needs no other executable.
  if (auto code = vessa::paper_engine::run_if_requested(std::vector<std::string>(argv, argv + argc))) return *code;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: vessa-invoke COMMAND [JSON-ARGUMENTS]\n");
    return 2;
  }
  const std::string name = argv[1];
  Json args = Json::object();
  if (argc == 3) {
    auto parsed = json::parse(argv[2]);
    if (!parsed) {
      std::fprintf(stderr, "vessa-invoke: the arguments are not valid JSON: %s\n", parsed.error().c_str());
      return 2;
    }
    args = std::move(*parsed);
  }

  static std::mutex output_mutex;
  vessa::lib::AppHandle app;
  app.emit = [](std::string_view event, const OrderedJson& payload) {
    std::lock_guard lock(output_mutex);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(event.size()), event.data(), compact(payload).c_str());
    std::fflush(stderr);
  };
  app.pick_folder = [] { return from_environment("VESSA_INVOKE_PICK_FOLDER"); };
  app.pick_pdf = [] { return from_environment("VESSA_INVOKE_PICK_PDF"); };

  std::promise<vessa::lib::Answer> answered;
  auto answer = answered.get_future();
  bool handled = vessa::lib::dispatch(name, args, app, [&answered](vessa::lib::Answer result) {
    answered.set_value(std::move(result));
  });
  if (!handled) {
    std::printf("%s\n", vessa::lib::not_found_text(name).c_str());
    return 2;
  }
  auto result = answer.get();
  // Work the command started in the background (events, follow-up tasks) finishes before we leave.
  vessa::core::wait_for_tasks();
  std::lock_guard lock(output_mutex);
  if (result) {
    std::printf("%s\n", compact(*result).c_str());
    return 0;
  }
  std::printf("%s\n", compact(result.error()).c_str());
  return 1;
}
