#pragma once
// The program's own paper worker: started as "--paper-engine-worker parse|map ...", it performs one
// conversion step, reports on standard output and ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessa::paper_engine {

// Called with (steps done, pages) as a conversion goes: one step per page read, one per page of
// formula crops and emission, one for writing the files (2 × pages + 1 in all). The page count is
// 1 until the PDF's is known. May be called from the converter's threads, one call at a time.
using ConvertSteps = std::function<void(std::uint64_t step, std::uint64_t pages)>;

// A PDF through the built-in engine into a paper's files in `out_dir`: the converter's document,
// the reader view with its formula crops, and the paper's meta (engine "builtin", the warnings of
// both steps). `window_language` is the window's language setting, for the one error said in it;
// `threads` is how many threads may cut the formula crops.
core::Status convert_paper(const std::string& pdf_bytes, std::string_view ocr_language,
                           const std::filesystem::path& out_dir, const ConvertSteps& steps = nullptr,
                           std::string_view window_language = {}, unsigned threads = 1);

// "parse" takes the window's language as a last argument of this form ("--window-language=en"):
// the worker then needs no settings file of its own.
inline constexpr std::string_view kWindowLanguage = "--window-language=";

// `args` is the whole argument list, program path first. nullopt when the process is not a worker;
// otherwise the step is done and its exit code (0 or 1) is returned.
std::optional<int> run_if_requested(const std::vector<std::string>& args);

}  // namespace vessa::paper_engine
