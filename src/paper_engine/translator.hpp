#pragma once
// The outside translation tool (BabelDOC): finding its executable, a background version probe for
// the status command, language codes, and running it through a small script of our own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "paper_engine/jobs.hpp"

namespace vessa::paper_engine::babeldoc {

struct Probing {};
struct Missing {};
struct Installed {
  std::string version;
};
using State = std::variant<Probing, Missing, Installed>;
core::OrderedJson to_json(const State& state);

std::optional<std::filesystem::path> locate(std::string_view command);
// Waits at most `limit` for "--version" to end.
std::optional<std::string> version_of(const std::filesystem::path& executable,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
// The state for the configured command; starts a probe when the command changed. Never waits.
State version();
core::Result<std::string> language_code(std::string_view text);

struct Options {
  std::string api_key;
  std::string base_url;
  std::string input;
  std::string lang_in;
  std::string lang_out;
  std::string model;
  std::string output;
};
std::string options_json(const Options& options);  // compact, keys in alphabetical order
// The script handed to the interpreter with "-c".
std::string_view script();
// The first reported result file, or the error text.
core::Result<std::string> generate(const jobs::Job& job, const std::filesystem::path& interpreter,
                                   const Options& options);

}  // namespace vessa::paper_engine::babeldoc
