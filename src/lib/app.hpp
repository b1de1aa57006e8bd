#pragma once

namespace vessa::lib {
// Process entry: worker check first, then the application. Returns the process exit code.
int run(int argc, char** argv);
}  // namespace vessa::lib
