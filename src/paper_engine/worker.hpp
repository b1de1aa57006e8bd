#pragma once
// The program's own paper worker: started as "--paper-engine-worker parse|map ...", it performs one
// conversion step, reports on standard output and ends.
#include <optional>
#include <string>
#include <vector>

namespace vessa::paper_engine {

// `args` is the whole argument list, program path first. nullopt when the process is not a worker;
// otherwise the step is done and its exit code (0 or 1) is returned.
std::optional<int> run_if_requested(const std::vector<std::string>& args);

}  // namespace vessa::paper_engine
