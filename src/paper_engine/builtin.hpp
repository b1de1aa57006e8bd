#pragma once
// The built-in engine's mapping step: a converter document (and optionally its PDF) in, the reader
// view out, with formula images cut from the rendered PDF pages.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "paper_engine/contract.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/model.hpp"

namespace vessa::paper_engine::builtin {

struct MapResult {
  PaperContract contract;
  std::string language;  // "zh" or "en"
};

// Pages finished and pages in total; may be called from any thread.
using ProgressSink = std::function<void(std::uint64_t, std::uint64_t)>;

// Converts a PDF into the structured document JSON; the sink's last call always has done == total.
core::Result<std::string> parse(std::string_view pdf_bytes, std::string_view language, const ProgressSink& progress);

core::Result<MapResult> map(std::string_view docling_json, const std::optional<std::string>& pdf_bytes);

// "zh" when the texts hold more CJK ideographs than a fifth of their ASCII letters, else "en".
std::string detect_language(const DoclingDoc& doc);

// Renders formula crops from one PDF; pages are rendered once and kept for the renderer's life.
class PdfFormulaRenderer {
 public:
  explicit PdfFormulaRenderer(const std::optional<std::string>& pdf_bytes);
  ~PdfFormulaRenderer();
  PdfFormulaRenderer(const PdfFormulaRenderer&) = delete;
  PdfFormulaRenderer& operator=(const PdfFormulaRenderer&) = delete;

  std::optional<emit::FormulaImage> operator()(const emit::FormulaRequest& request);
  std::size_t pages_rendered() const { return renders_; }

 private:
  struct Impl;
  Impl* impl_;
  std::size_t renders_ = 0;
};

// RGB, 8 bits per channel, rows packed; nullopt when encoding fails.
std::optional<std::string> encode_png_rgb(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height);

}  // namespace vessa::paper_engine::builtin
