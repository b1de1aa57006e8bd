#pragma once
// Scans made from text PDFs: every page rendered and written back as an image-only page of the
// same size, without any text layer.
#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <poppler.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace paper_test {

// Each page rendered at `dpi`; answers the scan's bytes (empty when the PDF cannot be read).
inline std::string scanned(const std::string& pdf, const std::filesystem::path& out, double dpi) {
  GBytes* bytes = g_bytes_new(pdf.data(), pdf.size());
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, nullptr);
  if (doc == nullptr) {
    g_bytes_unref(bytes);
    return {};
  }
  cairo_surface_t* target = cairo_pdf_surface_create(out.c_str(), 612, 792);
  const double scale = dpi / 72.0;
  for (int i = 0; i < poppler_document_get_n_pages(doc); ++i) {
    PopplerPage* page = poppler_document_get_page(doc, i);
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w * scale), static_cast<int>(h * scale));
    cairo_t* c = cairo_create(img);
    cairo_set_source_rgb(c, 1, 1, 1);
    cairo_paint(c);
    cairo_scale(c, scale, scale);
    poppler_page_render_for_printing(page, c);
    cairo_destroy(c);
    cairo_pdf_surface_set_size(target, w, h);
    cairo_t* t = cairo_create(target);
    cairo_scale(t, 1 / scale, 1 / scale);
    cairo_set_source_surface(t, img, 0, 0);
    cairo_paint(t);
    cairo_destroy(t);
    cairo_surface_show_page(target);
    cairo_surface_destroy(img);
    g_object_unref(page);
  }
  cairo_surface_finish(target);
  cairo_surface_destroy(target);
  g_object_unref(doc);
  g_bytes_unref(bytes);
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace paper_test
