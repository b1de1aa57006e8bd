#pragma once
// Small documents that workspace tests and the scan benchmark build themselves: a PDF with (or
// without) a text layer, and EPUB-like ZIP archives assembled with libzip.
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pdf_objects.hpp"

namespace vessa::testing {

// One page; each line is drawn in Helvetica. No lines: a page with a filled box and no text.
inline std::string make_pdf(const std::vector<std::string>& lines) {
  std::string content;
  if (lines.empty()) {
    content = "0 0 0 rg 72 72 100 100 re f\n";
  } else {
    content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const auto& line : lines) {
      std::string escaped;
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
      }
      content += "(" + escaped + ") Tj T*\n";
    }
    content += "ET\n";
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  return vessa::testing::pdf_of_objects(objects);
}

struct ZipEntry {
  std::string name;      // a name ending in "/" is a folder entry
  std::string data;
};

// Entries in the given order (the central directory keeps it), deflated.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    if (!entry.name.empty() && entry.name.back() == '/') {
      if (zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_dir_add");
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    if (source == nullptr) throw std::runtime_error("zip_source_buffer");
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      throw std::runtime_error("zip_file_add");
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string xhtml_chapter(const std::string& title, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
         title + "</title><style>p{color:red}</style></head><body><h1>" + title + "</h1><p>" + body +
         "</p></body></html>";
}

// `depth` copies of `open` around a word, closed (when `close` is given) in reverse order: the deep
// chapters a hostile EPUB carries ("<ul><li>" 16,000 times deflates to a few hundred bytes).
inline std::string nested_html(std::size_t depth, const std::string& open, const std::string& close = "") {
  std::string html = "<html><body>";
  for (std::size_t i = 0; i < depth; ++i) html += open;
  html += "deep";
  for (std::size_t i = 0; i < depth && !close.empty(); ++i) html += close;
  return html + "</body></html>";
}

inline void write_bytes(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A journal note of about `bytes` bytes: paragraphs of twelve lines, each opened by a dated entry
// line; one line in 5,000 holds a rare word ("heron"), every other line the same common words.
inline void write_big_journal_note(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "---\ntitle: Big note\nvessa_id: big-note\n---\n";
  std::string block;
  char line[160];
  for (std::size_t n = 0, written = 0; written < bytes; ++n) {
    if (n % 12 == 0) {
      std::snprintf(line, sizeof line, "\nEntry %07zu of the long journal\n", n / 12);
      block += line;
    }
    std::snprintf(line, sizeof line, "Line %08zu: walked the ridge, %s, wrote it down.\n", n,
                  n % 5000 == 0 ? "saw a heron" : "nothing new");
    block += line;
    if (block.size() >= (1u << 20)) {
      out << block;
      written += block.size();
      block.clear();
    }
  }
  out << block;
}

}  // namespace vessa::testing
