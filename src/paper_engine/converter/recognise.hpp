#pragma once
// Text recognition for pages without a usable text layer (scans, glyphs without Unicode), with
// Tesseract. Recognised words come out as the page's words, so they take the same reading-order
// and structure steps as the words of a text layer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paper_engine/converter/pdf_pages.hpp"

namespace vessa::paper_engine::converter {

// The engine's OCR-language setting ("en", "zh", "en+zh", Tesseract's own "eng", "chi_sim") as
// Tesseract's language list ("eng", "chi_sim", "eng+chi_sim"); unknown names are passed on.
std::string tesseract_languages(std::string_view setting);

// The shared library the engine is loaded from when a page first needs it (its file name, set by
// the build from the version it was built with).
inline constexpr const char* kTesseractLibrary = VESSA_TESSERACT_LIBRARY;

class Recogniser {
 public:
  // The engine starts on the first page that needs it, loaded from `library`.
  explicit Recogniser(std::string setting, std::string library = kTesseractLibrary);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // The words read off the page, boxes in page points; empty when nothing was recognised. Sets
  // `warning` when the engine, its library or its language data is missing.
  std::vector<Word> read_page(const PdfFile& pdf, const PageText& page);
  const std::optional<std::string>& warning() const { return warning_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string setting_;
  std::string library_;
  bool started_ = false;
  std::optional<std::string> warning_;
};

}  // namespace vessa::paper_engine::converter
