#pragma once
// Writes test papers as real PDFs through cairo: a title, numbered sections, paragraphs, a list, a
// table grid with its caption, a footnote, a formula line, a picture, a two-column page, running
// headers, page numbers and a code listing.
#include <cairo-pdf.h>
#include <cairo.h>

#include <string>
#include <vector>

namespace paper_test {

// A flat colour image painted over the rectangle (x, y, w, h).
inline void paint_image(cairo_t* cr, double x, double y, double w, double h) {
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 30);
  cairo_t* c = cairo_create(img);
  cairo_set_source_rgb(c, 0.2, 0.4, 0.8);
  cairo_paint(c);
  cairo_destroy(c);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / 40, h / 30);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(img);
}

class PdfMaker {
 public:
  static constexpr double kWidth = 612, kHeight = 792;

  explicit PdfMaker(const std::string& path) {
    surface_ = cairo_pdf_surface_create(path.c_str(), kWidth, kHeight);
    cr_ = cairo_create(surface_);
  }
  ~PdfMaker() { finish(); }

  void finish() {
    if (cr_ == nullptr) return;
    cairo_destroy(cr_);
    cairo_surface_finish(surface_);
    cairo_surface_destroy(surface_);
    cr_ = nullptr;
  }

  void text(double x, double y, double size, const std::string& s, bool bold = false, const char* family = "DejaVu Serif") {
    cairo_select_font_face(cr_, family, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, s.c_str());
  }

  // Words set into lines of at most `width` points; answers the baseline after the last line.
  double paragraph(double x, double y, double width, double size, const std::string& s) {
    cairo_select_font_face(cr_, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    std::string line, word;
    auto emit_line = [&] {
      if (line.empty()) return;
      text(x, y, size, line);
      y += size * 1.25;
      line.clear();
    };
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != ' ') {
        word += s[i];
        continue;
      }
      if (word.empty()) continue;
      std::string trial = line.empty() ? word : line + " " + word;
      cairo_text_extents_t ext;
      cairo_text_extents(cr_, trial.c_str(), &ext);
      if (ext.x_advance > width && !line.empty()) {
        emit_line();
        line = word;
      } else {
        line = trial;
      }
      word.clear();
    }
    emit_line();
    return y;
  }

  void picture(double x, double y, double w, double h) { paint_image(cr_, x, y, w, h); }

  void next_page() { cairo_show_page(cr_); }

 private:
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

inline const char* kLorem =
    "Conversion of documents needs careful reading of every page so that the reader sees each sentence in "
    "the order the author wrote it, with the structure of sections and lists kept intact for later use.";

// One page of a generated paper: running header, page number, a section with paragraphs; the page
// numbered `n` (from 1) also carries what its position in the paper asks for.
inline void paper_page(PdfMaker& pdf, int n, int total) {
  pdf.text(72, 40, 8, "Generated Test Paper");
  pdf.text(300, 760, 8, std::to_string(n));
  double y = 90;
  if (n == 1) {
    pdf.text(72, y, 22, "Reading Order in Converted Papers", true);
    y += 40;
  }
  pdf.text(72, y, 13, std::to_string(n) + " Section number " + std::to_string(n), true);
  y += 26;
  y = pdf.paragraph(72, y, 460, 10, std::string("Section ") + std::to_string(n) + " opens here. " + kLorem) + 8;
  y = pdf.paragraph(72, y, 460, 10, std::string("A second paragraph follows. ") + kLorem) + 8;
  if (n == 1) {
    for (const char* item : {"First point of the list", "Second point of the list", "Third point of the list"}) {
      pdf.text(82, y, 10, std::string("\xE2\x80\xA2 ") + item);  // "•"
      y += 14;
    }
    y += 10;
    const char* cells[4][3] = {{"Name", "Pages", "Score"}, {"alpha", "12", "0.91"}, {"beta", "7", "0.85"}, {"gamma", "30", "0.77"}};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 3; ++c) pdf.text(120 + c * 110, y, 10, cells[r][c], r == 0);
      y += 15;
    }
    y += 6;
    pdf.text(72, y, 9, "Table 1: Scores of the three runs.");
    y += 24;
    pdf.text(250, y, 10, "E = m + c2 + x2   (1)", false, "DejaVu Sans");
    y += 24;
    pdf.picture(200, y, 160, 90);
    y += 104;
    pdf.text(72, y, 9, "Figure 1: A blue picture.");
    pdf.text(72, 730, 8, "1 A footnote about the first section.");
  }
  if (n == 2 && total >= 2) {  // two columns
    pdf.paragraph(72, y, 220, 10, std::string("Left column text comes first. ") + kLorem + " " + kLorem);
    pdf.paragraph(320, y, 220, 10, std::string("Right column text comes second. ") + kLorem + " " + kLorem);
  }
  if (n == 3) {  // a code listing, its second line indented by four cells
    y += 10;
    for (const char* code : {"int add(int a, int b) {", "    return a + b;", "}"}) {
      pdf.text(72, y, 9, code, false, "DejaVu Sans Mono");
      y += 11;
    }
  }
  pdf.next_page();
}

inline void make_paper(const std::string& path, int pages) {
  PdfMaker pdf(path);
  for (int n = 1; n <= pages; ++n) paper_page(pdf, n, pages);
  pdf.finish();
}

}  // namespace paper_test
