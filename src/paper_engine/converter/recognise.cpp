#include "paper_engine/converter/recognise.hpp"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/text.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::converter {
namespace {

// Scans are read at 300 pixels per inch; a page so large that this would make an image of more
// than this many pixels is read at a lower resolution.
constexpr double kScale = 300.0 / 72.0;
constexpr double kMaxPixels = 36.0 * 1000 * 1000;
// Lines recognised with less confidence than this are noise (speckles, a photograph's edges); in a
// line that reads, only words below the second figure are dropped (a single ideograph is often
// recognised right with little confidence).
constexpr float kMinLineConfidence = 40.0f;
constexpr float kMinWordConfidence = 10.0f;

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Tesseract's C interface, taken from the shared library when a page first needs it: most papers
// have a text layer, and the library with what it brings (about a third of the worker's shared
// libraries) would otherwise be loaded by every worker at its start.
struct Tesseract {
  decltype(&TessBaseAPICreate) create = nullptr;
  decltype(&TessBaseAPIDelete) destroy = nullptr;
  decltype(&TessBaseAPIInit3) init = nullptr;
  decltype(&TessBaseAPISetPageSegMode) set_page_seg_mode = nullptr;
  decltype(&TessBaseAPISetImage) set_image = nullptr;
  decltype(&TessBaseAPISetSourceResolution) set_source_resolution = nullptr;
  decltype(&TessBaseAPIRecognize) recognize = nullptr;
  decltype(&TessBaseAPIGetIterator) get_iterator = nullptr;
  decltype(&TessBaseAPIClear) clear = nullptr;
  decltype(&TessBaseAPIEnd) end = nullptr;
  decltype(&TessResultIteratorDelete) delete_iterator = nullptr;
  decltype(&TessResultIteratorGetPageIterator) page_iterator = nullptr;
  decltype(&TessResultIteratorNext) next = nullptr;
  decltype(&TessResultIteratorGetUTF8Text) utf8_text = nullptr;
  decltype(&TessResultIteratorConfidence) confidence = nullptr;
  decltype(&TessPageIteratorBoundingBox) bounding_box = nullptr;
  decltype(&TessDeleteText) delete_text = nullptr;
};

// The library's entry points, or nullptr when it cannot be loaded or lacks one. A library once
// loaded stays for the process's life (its threads and caches are not made to be unloaded).
const Tesseract* load_tesseract(const std::string& library) {
  static std::mutex lock;
  static std::map<std::string, std::optional<Tesseract>> loaded;
  std::lock_guard guard(lock);
  auto known = loaded.find(library);
  if (known != loaded.end()) return known->second ? &*known->second : nullptr;
  std::optional<Tesseract>& slot = loaded[library];
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  Tesseract t;
  bool all = true;
  auto take = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    all = all && fn != nullptr;
  };
  take(t.create, "TessBaseAPICreate");
  take(t.destroy, "TessBaseAPIDelete");
  take(t.init, "TessBaseAPIInit3");
  take(t.set_page_seg_mode, "TessBaseAPISetPageSegMode");
  take(t.set_image, "TessBaseAPISetImage");
  take(t.set_source_resolution, "TessBaseAPISetSourceResolution");
  take(t.recognize, "TessBaseAPIRecognize");
  take(t.get_iterator, "TessBaseAPIGetIterator");
  take(t.clear, "TessBaseAPIClear");
  take(t.end, "TessBaseAPIEnd");
  take(t.delete_iterator, "TessResultIteratorDelete");
  take(t.page_iterator, "TessResultIteratorGetPageIterator");
  take(t.next, "TessResultIteratorNext");
  take(t.utf8_text, "TessResultIteratorGetUTF8Text");
  take(t.confidence, "TessResultIteratorConfidence");
  take(t.bounding_box, "TessPageIteratorBoundingBox");
  take(t.delete_text, "TessDeleteText");
  if (!all) return nullptr;  // not the library we were built for; it stays loaded, unused
  slot = t;
  return &*slot;
}

}  // namespace

std::string tesseract_languages(std::string_view setting) {
  std::string out;
  std::string name;
  auto add = [&] {
    std::string n = core::text::to_lower(core::text::trim(name));
    name.clear();
    if (n.empty()) return;
    std::string t = n;
    if (n == "en" || n == "eng" || n == "english") t = "eng";
    else if (n == "zh" || n == "ch" || n == "ch_sim" || n == "chi_sim" || n == "zh-cn" || n == "zh-hans" || n == "zh_cn") t = "chi_sim";
    else if (n == "zh-tw" || n == "zh-hant" || n == "ch_tra" || n == "chi_tra") t = "chi_tra";
    else if (n == "de") t = "deu";
    else if (n == "fr") t = "fra";
    else if (n == "es") t = "spa";
    else if (n == "ja") t = "jpn";
    else if (n == "ko") t = "kor";
    else if (n == "ar") t = "ara";
    else if (n == "fa") t = "fas";
    else if (n == "he") t = "heb";
    else if (n == "ru") t = "rus";
    // Only names Tesseract could have as a file: letters, digits and "_".
    if (!std::all_of(t.begin(), t.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })) return;
    if (("+" + out + "+").find("+" + t + "+") != std::string::npos) return;
    out += (out.empty() ? "" : "+") + t;
  };
  for (char c : setting) {
    if (c == '+' || c == ',' || c == ';' || c == ' ') add();
    else name += c;
  }
  add();
  return out.empty() ? "eng" : out;
}

struct Recogniser::Impl {
  const Tesseract* lib = nullptr;
  TessBaseAPI* api = nullptr;
  bool ready = false;
};

Recogniser::Recogniser(std::string setting, std::string library)
    : impl_(std::make_unique<Impl>()), setting_(std::move(setting)), library_(std::move(library)) {}

Recogniser::~Recogniser() {
  if (impl_->api != nullptr) {
    if (impl_->ready) impl_->lib->end(impl_->api);
    impl_->lib->destroy(impl_->api);
  }
}

std::vector<Word> Recogniser::read_page(const PdfFile& pdf, const PageText& page) {
  std::vector<Word> out;
  if (!started_) {
    started_ = true;
    impl_->lib = load_tesseract(library_);
    if (impl_->lib == nullptr) {
      warning_ = "找不到文字识别库 " + library_ + "，无法识别扫描页";
      return out;
    }
    impl_->api = impl_->lib->create();
    if (impl_->api == nullptr) {
      warning_ = "文字识别库 " + library_ + " 无法启动，无法识别扫描页";
      return out;
    }
    const std::string wanted = tesseract_languages(setting_);
    impl_->ready = impl_->lib->init(impl_->api, nullptr, wanted.c_str()) == 0;
    if (!impl_->ready && wanted != "eng") {
      impl_->ready = impl_->lib->init(impl_->api, nullptr, "eng") == 0;
      warning_ = "文字识别没有 " + wanted + " 的语言数据，改用英文识别";
    }
    if (!impl_->ready) {
      warning_ = "没有可用的文字识别语言数据，无法识别扫描页";
      return out;
    }
    impl_->lib->set_page_seg_mode(impl_->api, tesseract::PSM_AUTO);
  }
  if (!impl_->ready || !(page.width > 0) || !(page.height > 0)) return out;
  const Tesseract& tess = *impl_->lib;
  TessBaseAPI* api = impl_->api;
  double scale = kScale;
  if (page.width * page.height * scale * scale > kMaxPixels) scale = std::sqrt(kMaxPixels / (page.width * page.height));
  auto image = pdf.render_grey(page.page_no, scale);
  if (!image) return out;
  // The rendered size may be rounded: points are found from the image's own size.
  const double px = image->width / page.width, py = image->height / page.height;
  tess.set_image(api, image->pixels.data(), image->width, image->height, 1, image->width);
  tess.set_source_resolution(api, static_cast<int>(std::lround(72.0 * scale)));
  if (tess.recognize(api, nullptr) != 0) {
    tess.clear(api);
    return out;
  }
  std::unique_ptr<TessResultIterator, decltype(tess.delete_iterator)> it(tess.get_iterator(api), tess.delete_iterator);
  if (it) {
    const TessPageIterator* boxes = tess.page_iterator(it.get());
    do {
      // An iterator on no word (an image block, the end) has no text.
      std::unique_ptr<char, decltype(tess.delete_text)> text(tess.utf8_text(it.get(), tesseract::RIL_WORD), tess.delete_text);
      if (!text || tess.confidence(it.get(), tesseract::RIL_TEXTLINE) < kMinLineConfidence ||
          tess.confidence(it.get(), tesseract::RIL_WORD) < kMinWordConfidence) {
        continue;
      }
      std::string t(core::text::trim(text.get()));
      if (t.empty()) continue;
      int l = 0, top = 0, r = 0, b = 0, ll = 0, lt = 0, lr = 0, lb = 0;
      if (!tess.bounding_box(boxes, tesseract::RIL_WORD, &l, &top, &r, &b)) continue;
      if (!tess.bounding_box(boxes, tesseract::RIL_TEXTLINE, &ll, &lt, &lr, &lb)) ll = l, lt = top, lr = r, lb = b;
      Word w;
      w.text = std::move(t);
      // The line's height stands for the words' size, so the words of one line share it.
      w.box = Rect{l / px, lt / py, r / px, lb / py};
      w.size = std::max(1.0, 0.8 * (lb - lt) / py);
      const auto cps = text::code_points(w.text);
      w.space_after = cps.empty() || !is_cjk(cps.back());
      out.push_back(std::move(w));
    } while (tess.next(it.get(), tesseract::RIL_WORD));
  }
  tess.clear(api);
  number_words(out);
  return out;
}

}  // namespace vessa::paper_engine::converter
