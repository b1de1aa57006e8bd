#pragma once
// The checks of the `assayer` command line: options, path normalisation and the report.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vessa::assayer {

struct Options {
  std::optional<std::string> model;
  std::optional<std::string> tokenizer;
  std::optional<std::string> runtime;
};

struct AssayerResult {
  bool ok = false;
  std::string model_path;
  std::optional<std::string> tokenizer_path;
  std::optional<std::string> runtime_path;
  std::vector<std::string> model_input_names;
  std::optional<std::string> model_output_shape;
  std::optional<std::string> tokenizer_kind;
  bool supported_signature = false;
  std::vector<std::string> issues;
};
core::OrderedJson to_json(const AssayerResult& result);

std::string usage_text();
// "~" and "~/..." expanded with HOME; everything else, or no usable HOME, unchanged.
std::filesystem::path normalize_path(const std::string& value);
// The first of the two default places, relative to the working folder, that is a regular file.
std::optional<std::filesystem::path> default_runtime_path();
AssayerResult assay(const std::filesystem::path& model, const std::optional<std::filesystem::path>& tokenizer,
                    const std::optional<std::filesystem::path>& runtime);
// The whole program: returns its exit code.
int run(int argc, char** argv);

}  // namespace vessa::assayer
