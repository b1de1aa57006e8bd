#include "paper_engine/converter/pdf_pages.hpp"

#include <cairo.h>
#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <mutex>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "core/text.hpp"
#include "paper_engine/converter/bidi.hpp"
#include "paper_engine/png_writer.hpp"
#include "paper_engine/text.hpp"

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

// Text that a glyph without a Unicode mapping reads as: its character code taken for a code point
// (control characters for the small glyph numbers of a subset) or the replacement character.
bool unmapped_text(const std::string& utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 && c != '\t') return true;
    if (c == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
        static_cast<unsigned char>(utf8[i + 2]) == 0xBD) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The library's cairo renderer keeps its fonts in one FreeType library for all documents, which is
// not to be used by two threads at once: one region is rendered at a time, in the whole process.
static std::mutex& one_crop_at_a_time() {
  static std::mutex m;
  return m;
}

// An opening of the file by the glib library, made when first asked for; none when it fails (the
// images' places or crops are then not found; the text still is).
class GlibDocument {
 public:
  GlibDocument() = default;
  GlibDocument(const GlibDocument&) = delete;
  GlibDocument& operator=(const GlibDocument&) = delete;
  ~GlibDocument() {
    if (doc_ != nullptr) g_object_unref(doc_);
    if (bytes_ != nullptr) g_bytes_unref(bytes_);
  }
  // `data` outlives the opening.
  PopplerDocument* get(const std::string& data) {
    if (!opened_) {
      opened_ = true;
      bytes_ = g_bytes_new_static(data.data(), data.size());
      GError* error = nullptr;
      doc_ = poppler_document_new_from_bytes(bytes_, nullptr, &error);
      if (error != nullptr) g_error_free(error);
    }
    return doc_;
  }

 private:
  GBytes* bytes_ = nullptr;
  PopplerDocument* doc_ = nullptr;
  bool opened_ = false;
};

// The opening that every crop of a file is cut from, shared by all its openings and used under the
// crop lock: crops are cut one at a time anyway, and one opening's renderer keeps the fonts it
// loaded for the next crop.
struct CropDocument {
  GlibDocument glib;
};

struct PdfFile::Impl {
  // Both libraries read from this copy for the file's life; a reopened file shares it.
  std::shared_ptr<const std::string> bytes;
  std::unique_ptr<poppler::document> doc;
  // The other library's opening, for the images' places, made when a page is first read: an
  // opening that only renders needs none.
  GlibDocument images;
  std::shared_ptr<CropDocument> crops;
};

// The crop document goes under the lock, when the last opening lets it go: its renderer's fonts
// are in the shared FreeType library.
static std::shared_ptr<CropDocument> new_crop_document() {
  return std::shared_ptr<CropDocument>(new CropDocument, [](CropDocument* c) {
    std::lock_guard lock(one_crop_at_a_time());
    delete c;
  });
}

core::Result<std::unique_ptr<PdfFile>> PdfFile::open_shared(std::shared_ptr<const std::string> bytes,
                                                             std::shared_ptr<CropDocument> crops) {
  std::unique_ptr<PdfFile> file(new PdfFile);
  file->impl_ = std::make_unique<Impl>();
  Impl& impl = *file->impl_;
  impl.bytes = std::move(bytes);
  const std::string& data = *impl.bytes;
  impl.doc.reset(poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!impl.doc) return core::fail("无法打开 PDF 文件");
  if (impl.doc->is_locked()) return core::fail("PDF 文件有密码保护");
  impl.crops = crops ? std::move(crops) : new_crop_document();
  return file;
}

core::Result<std::unique_ptr<PdfFile>> PdfFile::open(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return core::fail("PDF 文件为空或过大");
  return open_shared(std::make_shared<const std::string>(bytes), nullptr);
}

core::Result<std::unique_ptr<PdfFile>> PdfFile::reopen() const { return open_shared(impl_->bytes, impl_->crops); }

PdfFile::~PdfFile() = default;

void number_words(std::vector<Word>& words) {
  std::uint32_t line = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    Word& w = words[i];
    if (i > 0) {
      const Rect& a = words[i - 1].box;
      const Rect& b = w.box;
      const double overlap = std::min(a.b, b.b) - std::max(a.t, b.t);
      const bool same_row = overlap > 0.5 * std::min(a.height(), b.height());
      if (!same_row || b.l < a.l) ++line;
    }
    w.order = static_cast<std::uint32_t>(i);
    w.line = line;
  }
}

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
    if (w.text.empty() || unmapped_text(w.text)) {
      ++out.unmapped_words;
      continue;
    }
    // Lines are put together in visual order: a right-to-left word is put in that order first.
    if (has_right_to_left(w.text)) {
      // The library's character boxes count its characters, which are the text's code points.
      auto cps = text::code_points(w.text);
      std::vector<PlacedChar> chars;
      chars.reserve(cps.size());
      for (std::size_t i = 0; i < cps.size(); ++i) {
        const auto r = box.char_bbox(static_cast<int>(i));
        chars.push_back(PlacedChar{cps[i], r.left(), r.right()});
      }
      w.text = visual_word(chars);
    }
    auto r = box.bbox();
    w.box = Rect{r.left(), r.top(), r.right(), r.bottom()};
    w.size = box.has_font_info() ? box.get_font_size() : r.height();
    if (!(w.size > 0)) w.size = std::max(1.0, r.height());
    w.font = box.has_font_info() ? base_font_name(box.get_font_name()) : std::string();
    w.space_after = box.has_space_after();
    out.words.push_back(std::move(w));
  }
  number_words(out.words);
  if (PopplerDocument* gdoc = impl_->images.get(*impl_->bytes); gdoc != nullptr) {
    PopplerPage* gpage = poppler_document_get_page(gdoc, static_cast<int>(page_no) - 1);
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
  if (!(region.width() > 0) || !(region.height() > 0) || !(scale > 0)) return std::nullopt;
  const int w = std::max(1, static_cast<int>(std::ceil(region.width() * scale)));
  const int h = std::max(1, static_cast<int>(std::ceil(region.height() * scale)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -region.l, -region.t);
  bool drawn = false;
  {
    std::lock_guard lock(one_crop_at_a_time());
    PopplerDocument* gdoc = impl_->crops->glib.get(*impl_->bytes);
    PopplerPage* gpage = gdoc == nullptr ? nullptr : poppler_document_get_page(gdoc, static_cast<int>(page_no) - 1);
    if (gpage != nullptr) {
      poppler_page_render(gpage, cr);
      g_object_unref(gpage);
      drawn = true;
    }
  }
  cairo_destroy(cr);
  if (!drawn) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  std::optional<std::string> png;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    png = encode_png(cairo_image_surface_get_data(surface), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                     static_cast<std::size_t>(cairo_image_surface_get_stride(surface)), PixelLayout::CairoRgb24);
  }
  cairo_surface_destroy(surface);
  return png;
}

namespace {

// Renders the pixel rectangle (x, y, w, h) of a page in grey (all -1: the whole page). A renderer
// out of memory answers an empty or tiny image, or one of another size than asked: that is no page.
std::optional<GreyImage> render_grey_pixels(const poppler::page& page, double scale, int x, int y, int w, int h) {
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_gray8);
  poppler::image img = renderer.render_page(&page, 72.0 * scale, 72.0 * scale, x, y, w, h);
  if (!img.is_valid() || img.format() != poppler::image::format_gray8) return std::nullopt;
  if (w < 0 ? img.width() < 8 || img.height() < 8 : img.width() != w || img.height() != h) return std::nullopt;
  GreyImage out;
  out.width = img.width();
  out.height = img.height();
  out.left = std::max(0, x);
  out.top = std::max(0, y);
  const auto* base = reinterpret_cast<const std::uint8_t*>(img.const_data());
  const auto row_bytes = static_cast<std::size_t>(out.width);
  if (static_cast<std::size_t>(img.bytes_per_row()) == row_bytes) {
    out.pixels.assign(base, base + row_bytes * out.height);
  } else {
    out.pixels.reserve(row_bytes * out.height);
    for (int row = 0; row < out.height; ++row) {
      const std::uint8_t* src = base + static_cast<std::size_t>(row) * img.bytes_per_row();
      out.pixels.insert(out.pixels.end(), src, src + row_bytes);
    }
  }
  return out;
}

}  // namespace

std::optional<GreyImage> PdfFile::render_grey(std::uint32_t page_no, double scale) const {
  if (!(scale > 0) || page_no == 0) return std::nullopt;
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(static_cast<int>(page_no) - 1));
  if (!page) return std::nullopt;
  return render_grey_pixels(*page, scale, -1, -1, -1, -1);
}

std::optional<GreyImage> PdfFile::render_grey(std::uint32_t page_no, double scale, const Rect& region) const {
  if (!(scale > 0) || page_no == 0 || !(region.r > region.l) || !(region.b > region.t)) return std::nullopt;
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(static_cast<int>(page_no) - 1));
  if (!page) return std::nullopt;
  // The whole page's image is its size in points times the scale, rounded, turned with the page.
  const poppler::rectf media = page->page_rect(poppler::crop_box);
  const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
  const double pw = std::floor((turned ? media.height() : media.width()) * scale + 0.5);
  const double ph = std::floor((turned ? media.width() : media.height()) * scale + 0.5);
  if (!(pw >= 1) || !(ph >= 1) || pw > INT_MAX || ph > INT_MAX) return std::nullopt;
  // Pixel x covers [x, x + 1) / scale; a region reaching past the page is cut to it, and one
  // wholly beside it has no pixels.
  const double l = std::floor(region.l * scale), r = std::floor(region.r * scale);
  const double t = std::floor(region.t * scale), b = std::floor(region.b * scale);
  if (!(l <= pw - 1) || !(r >= 0) || !(t <= ph - 1) || !(b >= 0)) return std::nullopt;
  const double x0 = std::max(l, 0.0), x1 = std::min(r, pw - 1), y0 = std::max(t, 0.0), y1 = std::min(b, ph - 1);
  return render_grey_pixels(*page, scale, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0 + 1),
                            static_cast<int>(y1 - y0 + 1));
}

}  // namespace vessa::paper_engine::converter
