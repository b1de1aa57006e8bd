#pragma once
// Our PDF converter: a PDF's bytes in, the structured document JSON that the reader view reads out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "paper_engine/converter/layout_pages.hpp"
#include "paper_engine/model.hpp"

namespace vessa::paper_engine::converter {

// Called after each page is read with (pages done, pages in total), from the converting thread.
using PageProgress = std::function<void(std::uint32_t, std::uint32_t)>;

struct Options {
  bool picture_images = true;  // crop pictures from the rendered page into the document
  bool recognise = true;       // read pages without a usable text layer with text recognition
  std::string ocr_language = "en";
  // Threads that read pages ahead of the one being analysed (0: the converting thread alone).
  unsigned reading_threads = 3;
  // Pages are read until the document has taken this long; the pages read so far are kept.
  std::chrono::milliseconds time_limit = std::chrono::seconds(900);
};

// The error of a document that yields nothing at all: no text layer, nothing recognised, no
// picture. The caller words it for the user.
inline constexpr std::string_view kNothingToRead = "nothing to read";

// What could not be read well (unmapped glyphs, pages read by recognition or kept as pictures, the
// time limit) is added to `warnings` when given, one text per kind.
core::Result<std::string> convert(std::string_view pdf_bytes, const Options& options, const PageProgress& progress,
                                  std::vector<std::string>* warnings = nullptr);

// `convert` up to the laid-out blocks, before they are written as JSON.
core::Result<AnalysedDoc> read_document(std::string_view pdf_bytes, const Options& options, const PageProgress& progress,
                                        std::vector<std::string>* warnings = nullptr);

// The document JSON of analysed blocks (exposed for tests of the grouping rules).
std::string to_document_json(const AnalysedDoc& doc);
// The same JSON built as a tree first, the slower way `to_document_json` takes for text that is
// not UTF-8 (exposed for tests of the two writers).
std::string document_json_by_tree(const AnalysedDoc& doc);

// The document that reading `to_document_json(doc)` back gives, made without the JSON; nullopt
// when the JSON would not carry the blocks as they are (text that is not UTF-8, a number that is
// not finite), so only the JSON's reading says what that document is.
std::optional<DoclingDoc> to_document(const AnalysedDoc& doc);

}  // namespace vessa::paper_engine::converter
