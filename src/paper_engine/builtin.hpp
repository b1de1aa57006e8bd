#pragma once
// The built-in engine's mapping step: a converter document (and optionally its PDF) in, the reader
// view out, with formula images cut from the rendered PDF pages.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// What the conversion could not do well (pages cut short by the time limit, glyphs without text,
// pages read by recognition) is added to `warnings` when given. `window_language` is the window's
// language setting (as the settings file holds it), which the refusal of a PDF without any text is
// said in: English for "en…", else Chinese.
core::Result<std::string> parse(std::string_view pdf_bytes, std::string_view language, const ProgressSink& progress,
                                std::vector<std::string>* warnings = nullptr, std::string_view window_language = {});

// Called with the page number each time the formula crops move on to a page (for progress).
using PageSink = std::function<void(std::uint32_t)>;

// Pages whose formulas could not be cut out are named in the contract's warnings. With more than
// one `crop_threads`, the formula crops are cut on that many helper threads ahead of the emitter.
core::Result<MapResult> map(std::string_view docling_json, const std::optional<std::string>& pdf_bytes,
                            const PageSink& crop_page = nullptr, unsigned crop_threads = 1);

struct Converted {
  std::string json;  // the converter's document, as `parse` answers it
  MapResult mapped;  // what `map` answers for it
};

// `parse`, then `map` with the PDF, in one process: the formula crops start on their helper threads
// as soon as the pages are laid out, while the document JSON is still being written and read.
core::Result<Converted> convert(std::string_view pdf_bytes, std::string_view language, const ProgressSink& progress,
                                std::vector<std::string>* warnings, std::string_view window_language,
                                const PageSink& crop_page, unsigned crop_threads);

// "zh" when the texts hold more CJK ideographs than a fifth of their ASCII letters, else "en".
std::string detect_language(const DoclingDoc& doc);

// Renders formula crops from one PDF. The page last rendered is kept while its formulas are cut; a
// page too large to hold whole is rendered a formula rectangle at a time.
class PdfFormulaRenderer {
 public:
  explicit PdfFormulaRenderer(const std::optional<std::string>& pdf_bytes);
  // Another opening of the same bytes (shared, not copied), for another thread.
  explicit PdfFormulaRenderer(std::shared_ptr<const std::string> pdf_bytes);
  ~PdfFormulaRenderer();
  PdfFormulaRenderer(const PdfFormulaRenderer&) = delete;
  PdfFormulaRenderer& operator=(const PdfFormulaRenderer&) = delete;

  // How many formulas each page holds: a page with one or two has only their rectangles rendered,
  // which costs a fraction of the whole page. Without it every page is rendered whole.
  void expect_formulas(std::map<std::uint32_t, std::uint32_t> per_page);
  // The crops that will be asked for: a page rendered for several of them is rendered only as far
  // as they reach.
  void expect_crops(const std::vector<emit::FormulaRequest>& requests);

  std::optional<emit::FormulaImage> operator()(const emit::FormulaRequest& request);
  // The same crop, but a page that could not serve it is only said in `page_failed`, not kept
  // among the unrendered pages.
  std::optional<emit::FormulaImage> cut(const emit::FormulaRequest& request, bool& page_failed);
  // Lets the image of the page being worked on go.
  void release_page();
  std::size_t pages_rendered() const { return renders_; }
  // Pages (ascending) that could not be rendered, or whose crop was too large to hold.
  std::vector<std::uint32_t> unrendered_pages() const;

 private:
  struct Impl;
  Impl* impl_;
  std::size_t renders_ = 0;
};

}  // namespace vessa::paper_engine::builtin
