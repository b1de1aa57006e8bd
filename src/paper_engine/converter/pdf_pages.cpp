#include "paper_engine/converter/pdf_pages.hpp"

#include <cairo.h>
#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <climits>

#include <poppler-document.h>
#include <poppler-page.h>

namespace vessa::paper_engine::converter {
namespace {

// "ABCDEF+Times-Bold" names a subset of Times-Bold.
std::string base_font_name(const std::string& name) {
  if (name.size() > 7 && name[6] == '+' &&
      std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return name.substr(7);
  }
  return name;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct PdfFile::Impl {
  std::string bytes;  // both libraries read from this copy for the file's life
  std::unique_ptr<poppler::document> doc;
  GBytes* gbytes = nullptr;
  PopplerDocument* gdoc = nullptr;
  ~Impl() {
    if (gdoc != nullptr) g_object_unref(gdoc);
    if (gbytes != nullptr) g_bytes_unref(gbytes);
  }
};

core::Result<std::unique_ptr<PdfFile>> PdfFile::open(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return core::fail("PDF 文件为空或过大");
  std::unique_ptr<PdfFile> file(new PdfFile);
  file->impl_ = std::make_unique<Impl>();
  Impl& impl = *file->impl_;
  impl.bytes.assign(bytes);
  impl.doc.reset(poppler::document::load_from_raw_data(impl.bytes.data(), static_cast<int>(impl.bytes.size())));
  if (!impl.doc) return core::fail("无法打开 PDF 文件");
  if (impl.doc->is_locked()) return core::fail("PDF 文件有密码保护");
  impl.gbytes = g_bytes_new_static(impl.bytes.data(), impl.bytes.size());
  GError* error = nullptr;
  impl.gdoc = poppler_document_new_from_bytes(impl.gbytes, nullptr, &error);
  if (error != nullptr) g_error_free(error);  // pictures are then not found; the text still is
  return file;
}

PdfFile::~PdfFile() = default;

std::uint32_t PdfFile::page_count() const { return static_cast<std::uint32_t>(std::max(0, impl_->doc->pages())); }

PageText PdfFile::read_page(std::uint32_t page_no) const {
  PageText out;
  out.page_no = page_no;
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(static_cast<int>(page_no) - 1));
  if (!page) return out;
  poppler::rectf media = page->page_rect(poppler::crop_box);
  const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
  out.width = turned ? media.height() : media.width();
  out.height = turned ? media.width() : media.height();
  for (auto& box : page->text_list(poppler::page::text_list_include_font)) {
    Word w;
    auto utf8 = box.text().to_utf8();
    w.text.assign(utf8.begin(), utf8.end());
    if (w.text.empty()) continue;
    auto r = box.bbox();
    w.box = Rect{r.left(), r.top(), r.right(), r.bottom()};
    w.size = box.has_font_info() ? box.get_font_size() : r.height();
    if (!(w.size > 0)) w.size = std::max(1.0, r.height());
    w.font = box.has_font_info() ? base_font_name(box.get_font_name()) : std::string();
    w.space_after = box.has_space_after();
    out.words.push_back(std::move(w));
  }
  if (impl_->gdoc != nullptr) {
    PopplerPage* gpage = poppler_document_get_page(impl_->gdoc, static_cast<int>(page_no) - 1);
    if (gpage != nullptr) {
      GList* mapping = poppler_page_get_image_mapping(gpage);
      for (GList* l = mapping; l != nullptr; l = l->next) {
        auto* m = static_cast<PopplerImageMapping*>(l->data);
        Rect r{m->area.x1, m->area.y1, m->area.x2, m->area.y2};
        if (r.l > r.r) std::swap(r.l, r.r);
        if (r.t > r.b) std::swap(r.t, r.b);
        out.images.push_back(r);
      }
      poppler_page_free_image_mapping(mapping);
      g_object_unref(gpage);
    }
  }
  return out;
}

std::optional<std::string> PdfFile::render_png(std::uint32_t page_no, const Rect& region, double scale) const {
  if (impl_->gdoc == nullptr || !(region.width() > 0) || !(region.height() > 0) || !(scale > 0)) return std::nullopt;
  PopplerPage* gpage = poppler_document_get_page(impl_->gdoc, static_cast<int>(page_no) - 1);
  if (gpage == nullptr) return std::nullopt;
  const int w = std::max(1, static_cast<int>(std::ceil(region.width() * scale)));
  const int h = std::max(1, static_cast<int>(std::ceil(region.height() * scale)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -region.l, -region.t);
  poppler_page_render(gpage, cr);
  cairo_destroy(cr);
  std::string png;
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                  cairo_surface_write_to_png_stream(surface, append_bytes, &png) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  g_object_unref(gpage);
  if (!ok || png.empty()) return std::nullopt;
  return png;
}

}  // namespace vessa::paper_engine::converter
