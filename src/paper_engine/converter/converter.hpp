#pragma once
// Our PDF converter: a PDF's bytes in, the structured document JSON that the reader view reads out.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "paper_engine/converter/layout_pages.hpp"

namespace vessa::paper_engine::converter {

// Called after each page is read with (pages done, pages in total), from the converting thread.
using PageProgress = std::function<void(std::uint32_t, std::uint32_t)>;

struct Options {
  bool picture_images = true;  // crop pictures from the rendered page into the document
};

core::Result<std::string> convert(std::string_view pdf_bytes, const Options& options, const PageProgress& progress);

// The document JSON of analysed blocks (exposed for tests of the grouping rules).
std::string to_document_json(const AnalysedDoc& doc);

}  // namespace vessa::paper_engine::converter
