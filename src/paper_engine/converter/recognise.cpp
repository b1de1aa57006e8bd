#include "paper_engine/converter/recognise.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>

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
  tesseract::TessBaseAPI api;
  bool ready = false;
};

Recogniser::Recogniser(std::string setting) : impl_(std::make_unique<Impl>()), setting_(std::move(setting)) {}

Recogniser::~Recogniser() {
  if (impl_->ready) impl_->api.End();
}

std::vector<Word> Recogniser::read_page(const PdfFile& pdf, const PageText& page) {
  std::vector<Word> out;
  if (!started_) {
    started_ = true;
    const std::string wanted = tesseract_languages(setting_);
    impl_->ready = impl_->api.Init(nullptr, wanted.c_str(), tesseract::OEM_DEFAULT) == 0;
    if (!impl_->ready && wanted != "eng") {
      impl_->ready = impl_->api.Init(nullptr, "eng", tesseract::OEM_DEFAULT) == 0;
      warning_ = "文字识别没有 " + wanted + " 的语言数据，改用英文识别";
    }
    if (!impl_->ready) {
      warning_ = "没有可用的文字识别语言数据，无法识别扫描页";
      return out;
    }
    impl_->api.SetPageSegMode(tesseract::PSM_AUTO);
  }
  if (!impl_->ready || !(page.width > 0) || !(page.height > 0)) return out;
  double scale = kScale;
  if (page.width * page.height * scale * scale > kMaxPixels) scale = std::sqrt(kMaxPixels / (page.width * page.height));
  auto image = pdf.render_grey(page.page_no, scale);
  if (!image) return out;
  // The rendered size may be rounded: points are found from the image's own size.
  const double px = image->width / page.width, py = image->height / page.height;
  impl_->api.SetImage(image->pixels.data(), image->width, image->height, 1, image->width);
  impl_->api.SetSourceResolution(static_cast<int>(std::lround(72.0 * scale)));
  if (impl_->api.Recognize(nullptr) != 0) {
    impl_->api.Clear();
    return out;
  }
  std::unique_ptr<tesseract::ResultIterator> it(impl_->api.GetIterator());
  if (it) {
    do {
      if (it->Empty(tesseract::RIL_WORD)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text || it->Confidence(tesseract::RIL_TEXTLINE) < kMinLineConfidence ||
          it->Confidence(tesseract::RIL_WORD) < kMinWordConfidence) {
        continue;
      }
      std::string t(core::text::trim(text.get()));
      if (t.empty()) continue;
      int l = 0, top = 0, r = 0, b = 0, ll = 0, lt = 0, lr = 0, lb = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &l, &top, &r, &b)) continue;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &ll, &lt, &lr, &lb)) ll = l, lt = top, lr = r, lb = b;
      Word w;
      w.text = std::move(t);
      // The line's height stands for the words' size, so the words of one line share it.
      w.box = Rect{l / px, lt / py, r / px, lb / py};
      w.size = std::max(1.0, 0.8 * (lb - lt) / py);
      const auto cps = text::code_points(w.text);
      w.space_after = cps.empty() || !is_cjk(cps.back());
      out.push_back(std::move(w));
    } while (it->Next(tesseract::RIL_WORD));
  }
  impl_->api.Clear();
  number_words(out);
  return out;
}

}  // namespace vessa::paper_engine::converter
