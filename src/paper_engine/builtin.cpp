#include "paper_engine/builtin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "core/text.hpp"
#include "paper_engine/converter/converter.hpp"
#include "paper_engine/layout.hpp"
#include "paper_engine/png_writer.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::builtin {
namespace {

constexpr double kPixelsPerPoint = 3.0;
// The most pixels one rendered image may have: a page of A3 at the formula scale (about 9 million)
// fits; a poster page is rendered a formula at a time instead.
constexpr double kMaxPixels = 16.0 * 1024 * 1024;

struct PageImage {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle of a page image's pixels.
struct PixelBox {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool holds(const PixelBox& o) const { return o.x >= x && o.y >= y && o.x + o.w <= x + w && o.y + o.h <= y + h; }
};

std::optional<PageImage> to_rgb(const poppler::image& img) {
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) return std::nullopt;
  PageImage out;
  out.width = static_cast<std::uint32_t>(img.width());
  out.height = static_cast<std::uint32_t>(img.height());
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const auto* base = reinterpret_cast<const std::uint8_t*>(img.const_data());
  const int stride = img.bytes_per_row();
  const auto format = img.format();  // asked once: the library answers it through a call per use
  const int step = format == poppler::image::format_bgr24 ? 3 : 4;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* row = base + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = out.rgb.data() + static_cast<std::size_t>(y) * out.width * 3;
    if (format == poppler::image::format_rgb24) {
      std::copy(row, row + static_cast<std::size_t>(out.width) * 3, dst);
    } else if (format == poppler::image::format_gray8) {
      for (std::uint32_t x = 0; x < out.width; ++x) dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = row[x];
    } else {  // argb32 / bgr24: stored little-endian as B, G, R(, A)
      for (std::uint32_t x = 0; x < out.width; ++x) {
        dst[x * 3] = row[x * step + 2];
        dst[x * 3 + 1] = row[x * step + 1];
        dst[x * 3 + 2] = row[x * step];
      }
    }
  }
  return out;
}

}  // namespace

struct PdfFormulaRenderer::Impl {
  // The library reads the document from these bytes for its whole life: they are our own copy (or
  // shared with other openings), so a caller's temporary may go.
  std::shared_ptr<const std::string> bytes;
  std::unique_ptr<poppler::document> doc;
  bool opened = false;
  poppler::document* document();
  // Only the page being worked on is kept: formulas arrive in reading order, page after page, so
  // one page's image bounds the memory whatever the length of the paper.
  std::uint32_t cached_page = 0;
  PageImage cached;
  PixelBox cached_box;          // where the kept image lies in the page's image
  double cached_W = 0, cached_H = 0;  // the page image's size
  std::set<std::uint32_t> failed_pages;
  std::optional<std::map<std::uint32_t, std::uint32_t>> formulas_per_page;
  std::map<std::uint32_t, std::vector<emit::FormulaRequest>> expected;  // by page
};

void PdfFormulaRenderer::expect_formulas(std::map<std::uint32_t, std::uint32_t> per_page) {
  impl_->formulas_per_page = std::move(per_page);
}

void PdfFormulaRenderer::expect_crops(const std::vector<emit::FormulaRequest>& requests) {
  impl_->expected.clear();
  for (const auto& r : requests) impl_->expected[r.page_no].push_back(r);
}

PdfFormulaRenderer::PdfFormulaRenderer(const std::optional<std::string>& pdf_bytes)
    : PdfFormulaRenderer(pdf_bytes ? std::make_shared<const std::string>(*pdf_bytes) : nullptr) {}

PdfFormulaRenderer::PdfFormulaRenderer(std::shared_ptr<const std::string> pdf_bytes) : impl_(new Impl) {
  if (pdf_bytes && !pdf_bytes->empty() && pdf_bytes->size() <= static_cast<std::size_t>(INT32_MAX)) {
    impl_->bytes = std::move(pdf_bytes);
  }
}

// The file is opened at the first crop asked for: a renderer whose crops were all cut elsewhere
// costs no opening.
poppler::document* PdfFormulaRenderer::Impl::document() {
  if (!opened && bytes) {
    opened = true;
    doc.reset(poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
    if (doc && doc->is_locked()) doc.reset();
  }
  return doc.get();
}

void PdfFormulaRenderer::release_page() {
  impl_->cached_page = 0;
  impl_->cached = PageImage{};
  impl_->cached_box = PixelBox{};
}

PdfFormulaRenderer::~PdfFormulaRenderer() { delete impl_; }

std::vector<std::uint32_t> PdfFormulaRenderer::unrendered_pages() const {
  return {impl_->failed_pages.begin(), impl_->failed_pages.end()};
}

namespace {

// The formula's box grown by 2 points each side, in the pixels of a page image W x H pixels large
// and cut to it; nullopt when nothing of it is left.
std::optional<PixelBox> pixel_box(const emit::FormulaRequest& request, double W, double H) {
  auto [left, top, right, bottom] = request.bbox.top_down(request.page_height);
  const double sx = W / request.page_width, sy = H / request.page_height;
  const double x0 = std::clamp((left - 2) * sx, 0.0, W - 1);
  const double y0 = std::clamp((top - 2) * sy, 0.0, H - 1);
  const double x1 = std::clamp((right + 2) * sx, x0 + 1, W);
  const double y1 = std::clamp((bottom + 2) * sy, y0 + 1, H);
  const auto cx = static_cast<std::uint32_t>(x0);
  const auto cy = static_cast<std::uint32_t>(y0);
  auto cw = static_cast<std::uint32_t>(x1 - x0);
  auto ch = static_cast<std::uint32_t>(y1 - y0);
  cw = std::min<std::uint32_t>(cw, static_cast<std::uint32_t>(W) - cx);
  ch = std::min<std::uint32_t>(ch, static_cast<std::uint32_t>(H) - cy);
  if (cw == 0 || ch == 0) return std::nullopt;
  return PixelBox{cx, cy, cw, ch};
}

// Renders the pixel rectangle (x, y, w, h) of a page at the formula scale; the whole page when the
// rectangle is the page. An image of any other size than asked (a renderer out of memory answers a
// tiny or empty one) is a failure, never a crop.
std::optional<PageImage> render_pixels(poppler::page& page, int x, int y, int w, int h) {
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  poppler::image img = renderer.render_page(&page, 72.0 * kPixelsPerPoint, 72.0 * kPixelsPerPoint, x, y, w, h);
  if (!img.is_valid() || img.width() != w || img.height() != h) return std::nullopt;
  return to_rgb(img);
}

}  // namespace

std::optional<emit::FormulaImage> PdfFormulaRenderer::operator()(const emit::FormulaRequest& request) {
  bool page_failed = false;
  auto image = cut(request, page_failed);
  if (page_failed) impl_->failed_pages.insert(request.page_no);
  return image;
}

std::optional<emit::FormulaImage> PdfFormulaRenderer::cut(const emit::FormulaRequest& request, bool& page_failed) {
  page_failed = false;
  poppler::document* const doc = impl_->document();
  if (doc == nullptr) return std::nullopt;
  if (request.page_no == 0 || !(request.page_width > 0) || !(request.page_height > 0)) return std::nullopt;
  auto [left, top, right, bottom] = request.bbox.top_down(request.page_height);
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  if ((right - left) * (bottom - top) > 0.25 * request.page_width * request.page_height) return std::nullopt;

  int index = static_cast<int>(std::min<std::uint32_t>(request.page_no - 1, INT32_MAX));
  if (index >= doc->pages()) return std::nullopt;
  std::unique_ptr<poppler::page> page;
  // The page image's size in pixels, as the renderer makes it: the page's points times the scale,
  // up to the next whole pixel.
  double W = 0, H = 0;
  if (impl_->cached_page == request.page_no) {
    W = impl_->cached_W, H = impl_->cached_H;
  } else {
    release_page();  // the page before is done with
    page.reset(doc->create_page(index));
    if (!page) return std::nullopt;
    const poppler::rectf media = page->page_rect(poppler::crop_box);
    const bool turned = page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape;
    W = std::max(1.0, std::ceil((turned ? media.height() : media.width()) * kPixelsPerPoint));
    H = std::max(1.0, std::ceil((turned ? media.width() : media.height()) * kPixelsPerPoint));
  }

  const auto box = pixel_box(request, W, H);
  if (!box) return std::nullopt;
  const std::uint32_t cx = box->x, cy = box->y, cw = box->w, ch = box->h;
  // A crop too large to hold is given as text, like a page that cannot be rendered.
  if (static_cast<double>(cw) * ch > kMaxPixels) {
    page_failed = true;
    return std::nullopt;
  }

  std::vector<std::uint8_t> crop;
  bool whole = W * H <= kMaxPixels;
  if (whole && impl_->formulas_per_page) {
    auto n = impl_->formulas_per_page->find(request.page_no);
    whole = n != impl_->formulas_per_page->end() && n->second > 2;
  }
  if (impl_->cached_page != request.page_no && whole) {
    // A page of ordinary size is rendered once and serves every formula on it: the part of the
    // page that holds all its formulas expected, else the whole page. A slice of the page has
    // the same pixels as the whole page's image there.
    PixelBox span{0, 0, static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H)};
    if (auto expected = impl_->expected.find(request.page_no); expected != impl_->expected.end()) {
      std::optional<PixelBox> all;
      for (const auto& r : expected->second) {
        auto b = pixel_box(r, W, H);
        if (!b || static_cast<double>(b->w) * b->h > kMaxPixels) continue;
        if (!all) {
          all = *b;
          continue;
        }
        const std::uint32_t x1 = std::max(all->x + all->w, b->x + b->w), y1 = std::max(all->y + all->h, b->y + b->h);
        all->x = std::min(all->x, b->x), all->y = std::min(all->y, b->y);
        all->w = x1 - all->x, all->h = y1 - all->y;
      }
      if (all && all->holds(*box)) span = *all;
    }
    auto rgb = render_pixels(*page, static_cast<int>(span.x), static_cast<int>(span.y), static_cast<int>(span.w),
                             static_cast<int>(span.h));
    ++renders_;
    if (!rgb) {
      page_failed = true;
      return std::nullopt;
    }
    impl_->cached = std::move(*rgb);
    impl_->cached_box = span;
    impl_->cached_W = W, impl_->cached_H = H;
    impl_->cached_page = request.page_no;
  }
  if (impl_->cached_page == request.page_no && impl_->cached_box.holds(*box)) {
    const PageImage& img = impl_->cached;
    const std::uint32_t ox = cx - impl_->cached_box.x, oy = cy - impl_->cached_box.y;
    crop.resize(static_cast<std::size_t>(cw) * ch * 3);
    for (std::uint32_t y = 0; y < ch; ++y) {
      const std::uint8_t* src = img.rgb.data() + ((static_cast<std::size_t>(oy) + y) * img.width + ox) * 3;
      std::copy(src, src + static_cast<std::size_t>(cw) * 3, crop.data() + static_cast<std::size_t>(y) * cw * 3);
    }
  } else {
    // A page with few formulas, or too large to hold whole (a poster, a drawing of metres), or a
    // formula outside the part rendered: only the formula's own rectangle is rendered.
    if (!page) page.reset(doc->create_page(index));
    if (!page) return std::nullopt;
    auto rgb = render_pixels(*page, static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cw), static_cast<int>(ch));
    if (!rgb) {
      page_failed = true;
      return std::nullopt;
    }
    crop = std::move(rgb->rgb);
  }
  auto png = encode_png_rgb(crop.data(), cw, ch);
  if (!png) return std::nullopt;
  return emit::FormulaImage{std::move(*png), cw, ch};
}

std::string detect_language(const DoclingDoc& doc) {
  std::uint64_t cjk = 0, ascii = 0;
  for (const auto& item : doc.texts) {
    for (char32_t c : text::code_points(item.text)) {
      if (c >= 0x4E00 && c <= 0x9FFF) {
        ++cjk;
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        ++ascii;
      }
    }
  }
  return cjk > ascii / 5 ? "zh" : "en";
}

namespace {

// Reads the PDF through `read` (the converter's whole conversion, or its laid-out blocks), with the
// sink's last call at done == total and the converter's failures worded for the user.
template <class Read>
auto converted(std::string_view language, const ProgressSink& progress, std::string_view window_language, const Read& read)
    -> decltype(read(converter::Options{}, converter::PageProgress{})) {
  std::atomic<std::uint64_t> total{1};
  auto page_done = [&](std::uint32_t done, std::uint32_t pages) {
    const std::uint64_t t = pages == 0 ? 1 : pages;
    total.store(t);
    if (progress) progress(done, t);
  };
  converter::Options options;
  options.ocr_language = std::string(language);
  options.time_limit = std::chrono::seconds(900);
  auto result = read(options, converter::PageProgress(page_done));
  if (!result && result.error().is(core::ErrorKind::Empty)) {
    // Said in the window's language: the user has to decide what to do with such a file.
    const bool english = core::text::to_lower(window_language).starts_with("en");
    return core::fail(english ? "Cannot convert this PDF: it has no text layer and no text could be recognised on its pages"
                              : "无法解析这份 PDF：它没有文字层，页面上也识别不出文字");
  }
  if (!result) return core::fail("无法解析这份 PDF：" + result.error());
  const std::uint64_t t = total.load();
  if (progress) progress(t, t);
  return result;
}

using CropKey = std::tuple<std::uint32_t, double, double, double, double, std::string, double, double>;

CropKey crop_key(const emit::FormulaRequest& r) {
  return {r.page_no, r.bbox.l, r.bbox.t, r.bbox.r, r.bbox.b, r.bbox.coord_origin, r.page_width, r.page_height};
}

// The formulas the emitter will ask crops for, in the order it asks for them, and how many
// formulas each page holds.
struct Wanted {
  std::vector<emit::FormulaRequest> requests;
  std::map<std::uint32_t, std::uint32_t> per_page;

  bool operator==(const Wanted& o) const {
    return per_page == o.per_page && std::ranges::equal(requests, o.requests, {}, crop_key, crop_key);
  }
};

Wanted wanted_of(const DoclingDoc& doc, bool with_pdf) {
  Wanted out;
  for (const auto& item : doc.texts) {
    if (item.label == "formula" && !item.prov.empty()) ++out.per_page[item.prov.front().page_no.value_or(0)];
  }
  if (!with_pdf) return out;
  for (const auto& item : doc.texts) {
    if (item.label != "formula" || item.prov.empty() || !item.prov.front().page_no || !item.prov.front().bbox) continue;
    const std::uint32_t p = *item.prov.front().page_no;
    auto page = doc.pages.find(std::to_string(p));
    if (page == doc.pages.end() || !page->second.size) continue;
    out.requests.push_back(emit::FormulaRequest{*item.prov.front().bbox, page->second.size->width, page->second.size->height, p});
  }
  return out;
}

// Formula crops cut on helper threads ahead of the emitter, which asks for them one at a time in
// reading order. Each helper takes the next page that has formulas, cuts all of that page's crops
// through its own opening of the file (one opening is never used by two threads) and lets the
// page's image go, so at most one page image per helper is held. The crops are the same as the
// emitter's own renderer would cut: one page's formulas all go through one renderer. (A page split
// between helpers gains little: most of a render's cost is the page's content, whatever part of it
// is drawn.)
class CropsAhead {
 public:
  CropsAhead(std::shared_ptr<const std::string> bytes, Wanted wanted, unsigned threads)
      : wanted_(std::move(wanted)), done_(wanted_.requests.size()) {
    std::map<std::uint32_t, std::vector<std::size_t>> by_page;
    for (std::size_t i = 0; i < wanted_.requests.size(); ++i) {
      by_page[wanted_.requests[i].page_no].push_back(i);
      waiting_[crop_key(wanted_.requests[i])].push_back(i);
    }
    for (auto& [page, indices] : by_page) pages_.push_back(std::move(indices));
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(pages_.size())));
    for (unsigned n = 0; n < threads; ++n) {
      try {
        helpers_.emplace_back([this, bytes] { help(bytes); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; with none, the emitter's renderer cuts every crop
      }
    }
  }
  ~CropsAhead() {
    stop_ = true;
    for (auto& t : helpers_) t.join();
  }
  CropsAhead(const CropsAhead&) = delete;
  CropsAhead& operator=(const CropsAhead&) = delete;

  const Wanted& wanted() const { return wanted_; }

  struct Crop {
    std::optional<emit::FormulaImage> image;
    bool page_failed = false;
  };
  // The crop cut for this request; nullopt when it was not among those asked for ahead.
  std::optional<Crop> take(const emit::FormulaRequest& request) {
    if (helpers_.empty()) return std::nullopt;
    auto found = waiting_.find(crop_key(request));
    if (found == waiting_.end() || found->second.empty()) return std::nullopt;
    const std::size_t i = found->second.front();
    found->second.erase(found->second.begin());
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return static_cast<bool>(done_[i]); });
    auto it = crops_.find(i);
    Crop crop = std::move(it->second);
    crops_.erase(it);
    return crop;
  }

 private:
  void help(const std::shared_ptr<const std::string>& bytes) {
    std::optional<PdfFormulaRenderer> renderer;
    try {
      renderer.emplace(bytes);
      renderer->expect_formulas(wanted_.per_page);
      renderer->expect_crops(wanted_.requests);
    } catch (const std::exception&) {
      renderer.reset();
    }
    for (std::size_t p = next_page_++; p < pages_.size() && !stop_; p = next_page_++) {
      for (std::size_t i : pages_[p]) {
        Crop crop;
        // A crop that cannot be cut (memory ran out) leaves its page's formulas as text; the
        // emitter is never left waiting for it.
        try {
          if (renderer) crop.image = renderer->cut(wanted_.requests[i], crop.page_failed);
          if (!renderer) crop.page_failed = true;
        } catch (const std::exception&) {
          crop = Crop{std::nullopt, true};
          renderer->release_page();
        }
        std::lock_guard guard(lock_);
        crops_[i] = std::move(crop);
        done_[i] = true;
      }
      if (renderer) renderer->release_page();
      ready_.notify_all();
    }
  }

  const Wanted wanted_;
  std::vector<std::vector<std::size_t>> pages_;  // the requests of each page, pages ascending
  std::map<CropKey, std::vector<std::size_t>> waiting_;  // read by the emitter's thread only
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<char> done_;  // under lock_
  std::map<std::size_t, Crop> crops_;  // under lock_; a crop leaves when it is taken
  std::atomic<std::size_t> next_page_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> helpers_;
};

// A page or two of formulas is not worth the helpers' own openings of the file.
bool worth_helpers(const Wanted& wanted, unsigned crop_threads) { return crop_threads > 1 && wanted.requests.size() > 2; }

core::Result<DoclingDoc> read_json(std::string_view docling_json) {
  auto doc = DoclingDoc::from_json(docling_json);
  if (!doc) return core::fail("解析结果不是 docling 文档格式：" + doc.error());
  return doc;
}

core::Result<MapResult> map_doc(const DoclingDoc& doc_read, std::shared_ptr<const std::string> bytes, const PageSink& crop_page,
                                unsigned crop_threads, std::optional<CropsAhead>& ahead) {
  const DoclingDoc* doc = &doc_read;
  // A document whose body reaches nothing would give an empty page reported as success.
  std::vector<Elem> reachable;
  collect(*doc, doc->body.children, reachable, 0);
  if (reachable.empty()) return core::fail("解析结果不是 docling 文档格式：document body has no content");
  std::string language = detect_language(*doc);
  PdfFormulaRenderer pdf(bytes);
  Wanted wanted = wanted_of(*doc, bytes != nullptr);
  // Crops started before the document was read serve only the requests they were cut for.
  if (ahead && !(ahead->wanted() == wanted)) ahead.reset();
  std::set<std::uint32_t> failed_ahead;
  pdf.expect_crops(wanted.requests);
  if (!ahead && worth_helpers(wanted, crop_threads)) ahead.emplace(bytes, wanted, crop_threads);
  pdf.expect_formulas(std::move(wanted.per_page));
  std::uint32_t last_page = 0;
  emit::FormulaRenderer renderer = [&](const emit::FormulaRequest& r) {
    if (crop_page && r.page_no != last_page) crop_page(r.page_no);
    last_page = r.page_no;
    if (ahead) {
      if (auto crop = ahead->take(r)) {
        if (crop->page_failed) failed_ahead.insert(r.page_no);
        return std::move(crop->image);
      }
    }
    return pdf(r);
  };
  PaperContract contract = emit::emit(*doc, language, renderer);
  ahead.reset();
  for (std::uint32_t page : pdf.unrendered_pages()) failed_ahead.insert(page);
  for (std::uint32_t page : failed_ahead) {
    contract.warnings.push_back("第 " + std::to_string(page) + " 页无法渲染，页上的公式以文字显示");
  }
  return MapResult{std::move(contract), std::move(language)};
}

}  // namespace

core::Result<std::string> parse(std::string_view pdf_bytes, std::string_view language, const ProgressSink& progress,
                                std::vector<std::string>* warnings, std::string_view window_language) {
  return converted(language, progress, window_language, [&](const converter::Options& options, const converter::PageProgress& pages) {
    return converter::convert(pdf_bytes, options, pages, warnings);
  });
}

core::Result<MapResult> map(std::string_view docling_json, const std::optional<std::string>& pdf_bytes, const PageSink& crop_page,
                            unsigned crop_threads) {
  auto doc = read_json(docling_json);
  if (!doc) return core::fail(doc.error());
  std::optional<CropsAhead> none;
  return map_doc(*doc, pdf_bytes ? std::make_shared<const std::string>(*pdf_bytes) : nullptr, crop_page, crop_threads, none);
}

core::Result<Converted> convert(std::string_view pdf_bytes, std::string_view language, const ProgressSink& progress,
                                std::vector<std::string>* warnings, std::string_view window_language, const PageSink& crop_page,
                                unsigned crop_threads) {
  auto laid_out = converted(language, progress, window_language, [&](const converter::Options& options, const converter::PageProgress& pages) {
    return converter::read_document(pdf_bytes, options, pages, warnings);
  });
  if (!laid_out) return core::fail(laid_out.error());
  auto bytes = std::make_shared<const std::string>(pdf_bytes);
  // The emitter reads the document made without the JSON's round trip, and the JSON is written
  // beside it; the formula crops start at once from that document: none waits for the JSON.
  auto doc = converter::to_document(*laid_out);
  std::optional<CropsAhead> ahead;
  if (doc) {
    Wanted wanted = wanted_of(*doc, true);
    if (worth_helpers(wanted, crop_threads)) ahead.emplace(bytes, std::move(wanted), crop_threads);
  }
  auto shared = std::make_shared<const converter::AnalysedDoc>(std::move(*laid_out));
  std::string json;
  std::thread writer;
  if (doc) {
    try {
      writer = std::thread([&json, shared]() mutable {
        json = converter::to_document_json(*shared);
        shared.reset();  // the blocks are let go as soon as they are written
      });
    } catch (const std::system_error&) {
    }
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{writer};
  if (!writer.joinable()) json = converter::to_document_json(*shared);
  shared.reset();
  if (!doc) {
    // Only the JSON's own reading says what a document that it would change is.
    auto read = read_json(json);
    if (!read) return core::fail(read.error());
    doc = std::move(*read);
  }
  auto mapped = map_doc(*doc, bytes, crop_page, crop_threads, ahead);
  if (!mapped) return core::fail(mapped.error());
  doc.reset();
  if (writer.joinable()) writer.join();
  return Converted{std::move(json), std::move(*mapped)};
}

}  // namespace vessa::paper_engine::builtin
