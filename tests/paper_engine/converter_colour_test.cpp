// The program's answers to lcms's repeated work: inverted tone curves kept by their table and
// pixel colours kept by each transform, the very answers lcms gives, taken by poppler when it
// draws a PDF/A page.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "paper_engine/converter/colour_cache.hpp"
#include "paper_engine/converter/pdf_pages.hpp"
#include "support/pdf_objects.hpp"

using namespace vessa::paper_engine;
using Curve = _cms_curve_struct;

namespace {

struct XyY {
  double x, y, Y;
};
struct Primaries {
  XyY red, green, blue;
};

// lcms as the process has it loaded (with poppler), and its own inversion, the one after ours.
struct Lcms {
  Curve* (*tabulated)(void*, unsigned int, const std::uint16_t*) = nullptr;
  Curve* (*gamma)(void*, double) = nullptr;
  void (*free_curve)(Curve*) = nullptr;
  const std::uint16_t* (*table)(const Curve*) = nullptr;
  unsigned int (*entries)(const Curve*) = nullptr;
  Curve* (*own_reverse)(unsigned int, const Curve*) = nullptr;
  void* (*rgb_profile)(const XyY*, const Primaries*, Curve* const[3]) = nullptr;
  int (*save_profile)(void*, void*, unsigned int*) = nullptr;
  int (*close_profile)(void*) = nullptr;
  void* (*srgb)() = nullptr;
  void* (*grey_profile)(const XyY*, const Curve*) = nullptr;
  void* (*ink_limit)(unsigned int, double) = nullptr;
  void* (*create_transform)(void*, unsigned int, void*, unsigned int, unsigned int, unsigned int) = nullptr;
  void (*own_transform)(void*, const void*, void*, unsigned int) = nullptr;
  Curve* (*own_parametric)(void*, int, const double*) = nullptr;
  Lcms() {
    tabulated = reinterpret_cast<decltype(tabulated)>(::dlsym(RTLD_DEFAULT, "cmsBuildTabulatedToneCurve16"));
    gamma = reinterpret_cast<decltype(gamma)>(::dlsym(RTLD_DEFAULT, "cmsBuildGamma"));
    free_curve = reinterpret_cast<decltype(free_curve)>(::dlsym(RTLD_DEFAULT, "cmsFreeToneCurve"));
    table = reinterpret_cast<decltype(table)>(::dlsym(RTLD_DEFAULT, "cmsGetToneCurveEstimatedTable"));
    entries = reinterpret_cast<decltype(entries)>(::dlsym(RTLD_DEFAULT, "cmsGetToneCurveEstimatedTableEntries"));
    own_reverse = reinterpret_cast<decltype(own_reverse)>(::dlsym(RTLD_NEXT, "cmsReverseToneCurveEx"));
    rgb_profile = reinterpret_cast<decltype(rgb_profile)>(::dlsym(RTLD_DEFAULT, "cmsCreateRGBProfile"));
    save_profile = reinterpret_cast<decltype(save_profile)>(::dlsym(RTLD_DEFAULT, "cmsSaveProfileToMem"));
    close_profile = reinterpret_cast<decltype(close_profile)>(::dlsym(RTLD_DEFAULT, "cmsCloseProfile"));
    srgb = reinterpret_cast<decltype(srgb)>(::dlsym(RTLD_DEFAULT, "cmsCreate_sRGBProfile"));
    grey_profile = reinterpret_cast<decltype(grey_profile)>(::dlsym(RTLD_DEFAULT, "cmsCreateGrayProfile"));
    ink_limit = reinterpret_cast<decltype(ink_limit)>(::dlsym(RTLD_DEFAULT, "cmsCreateInkLimitingDeviceLink"));
    create_transform = reinterpret_cast<decltype(create_transform)>(::dlsym(RTLD_DEFAULT, "cmsCreateTransform"));
    own_transform = reinterpret_cast<decltype(own_transform)>(::dlsym(RTLD_NEXT, "cmsDoTransform"));
    own_parametric = reinterpret_cast<decltype(own_parametric)>(::dlsym(RTLD_NEXT, "cmsBuildParametricToneCurve"));
  }
  bool complete() const {
    return tabulated && gamma && free_curve && table && entries && own_reverse && rgb_profile && save_profile && close_profile &&
           srgb && grey_profile && ink_limit && create_transform && own_transform && own_parametric;
  }
  std::vector<std::uint16_t> values(const Curve* c) const { return {table(c), table(c) + entries(c)}; }
};

// A tabulated power curve, as an ICC profile's TRC tag holds one.
std::vector<std::uint16_t> power_table(std::size_t n, double exponent) {
  std::vector<std::uint16_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint16_t>(std::lround(65535 * std::pow(i / (n - 1.0), exponent)));
  return t;
}

// A profile with tabulated curves of its own (no other test's profile has them).
void* rgb_profile_with_tables(const Lcms& lcms, double exponent) {
  Curve* curves[3];
  for (int k = 0; k < 3; ++k) {
    const auto t = power_table(777, exponent + 0.1 * k);
    curves[k] = lcms.tabulated(nullptr, static_cast<unsigned>(t.size()), t.data());
  }
  const XyY white{0.3127, 0.3290, 1.0};
  const Primaries primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  void* profile = lcms.rgb_profile(&white, &primaries, curves);
  for (Curve* c : curves) lcms.free_curve(c);
  return profile;
}

// A one-page PDF/A-like file whose output intent is `icc`, with a grey square on the page.
std::string pdf_with_output_intent(const std::string& icc) {
  const std::string content = "0.5 g 20 20 60 60 re f\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 "
      "/OutputConditionIdentifier (test) /DestOutputProfile 4 0 R >>] >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R >>",
      "<< /N 3 /Length " + std::to_string(icc.size()) + " >>\nstream\n" + icc + "\nendstream",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  return vessa::testing::pdf_of_objects(objects);
}

}  // namespace

// Each answer is lcms's own; a table differing in one entry gets its own answer; a repeated one
// comes from the kept copy (a fresh curve each time, so the caller may free it); a parametric
// curve, which lcms inverts by formula, is not kept.
TEST(ConverterColour, InvertedCurvesAreLcmsOwnAndKeptByTheirTable) {
  Lcms lcms;
  ASSERT_TRUE(lcms.complete()) << "lcms is not loaded with poppler";
  const auto a_table = power_table(1024, 2.2);
  auto b_table = a_table;
  b_table[300] += 40;  // one entry apart
  Curve* a = lcms.tabulated(nullptr, static_cast<unsigned>(a_table.size()), a_table.data());
  Curve* b = lcms.tabulated(nullptr, static_cast<unsigned>(b_table.size()), b_table.data());
  Curve* p = lcms.gamma(nullptr, 1.8);
  ASSERT_TRUE(a && b && p);
  const std::size_t before = converter::kept_curve_inversions();
  struct Case {
    const char* name;
    const Curve* curve;
    unsigned int samples;
  };
  const Case cases[] = {{"table", a, 4096}, {"same table again", a, 4096}, {"table one entry apart", b, 4096},
                        {"same table, fewer samples", a, 256}, {"parametric", p, 4096}};
  std::vector<std::vector<std::uint16_t>> answers;
  for (const auto& c : cases) {
    Curve* ours = cmsReverseToneCurveEx(c.samples, c.curve);
    Curve* theirs = lcms.own_reverse(c.samples, c.curve);
    ASSERT_TRUE(ours && theirs) << c.name;
    EXPECT_EQ(lcms.values(ours), lcms.values(theirs)) << c.name;
    answers.push_back(lcms.values(ours));
    lcms.free_curve(ours);
    lcms.free_curve(theirs);
  }
  EXPECT_NE(answers[0], answers[2]);  // the kept answer is not handed to a neighbouring table
  EXPECT_EQ(converter::kept_curve_inversions(), before + 3);
  for (Curve* c : {a, b, p}) lcms.free_curve(c);
}

// A parametric curve is lcms's own table for its kind and parameters; a repeat (lcms's own gamma
// curve included, which it builds through the same function) is a fresh copy of the kept one, so
// the caller may free it; a parameter one step apart, or another kind, gets its own.
TEST(ConverterColour, ParametricCurvesAreLcmsOwnAndKeptByKindAndParameters) {
  Lcms lcms;
  ASSERT_TRUE(lcms.complete()) << "lcms is not loaded with poppler";
  const double gamma[] = {2.31};
  const double srgb[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  const double srgb_apart[] = {2.39, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  const std::size_t before = converter::kept_parametric_curves();
  struct Case {
    const char* name;
    int type;
    const double* params;
  };
  const Case cases[] = {{"gamma", 1, gamma},        {"gamma again", 1, gamma},         {"sRGB's", 4, srgb},
                        {"sRGB's again", 4, srgb},  {"one parameter apart", 4, srgb_apart}, {"inverse kind", -4, srgb}};
  std::vector<std::vector<std::uint16_t>> answers;
  for (const auto& c : cases) {
    Curve* ours = cmsBuildParametricToneCurve(nullptr, c.type, c.params);
    Curve* theirs = lcms.own_parametric(nullptr, c.type, c.params);
    ASSERT_TRUE(ours && theirs) << c.name;
    EXPECT_EQ(lcms.values(ours), lcms.values(theirs)) << c.name;
    answers.push_back(lcms.values(ours));
    lcms.free_curve(ours);
    lcms.free_curve(theirs);
  }
  EXPECT_NE(answers[2], answers[4]);
  EXPECT_NE(answers[2], answers[5]);
  EXPECT_EQ(converter::kept_parametric_curves(), before + 4);
  Curve* built = lcms.gamma(nullptr, 2.31);
  ASSERT_TRUE(built);
  EXPECT_EQ(lcms.values(built), answers[0]);
  EXPECT_EQ(converter::kept_parametric_curves(), before + 4);
  lcms.free_curve(built);
}

// A page of a file whose output intent has tabulated curves is drawn through the kept inversions:
// the libraries loaded call the program's function (the build exports it), the first drawing
// keeps the profile's curves and the next draws the same pixels from them.
TEST(ConverterColour, PdfaPagesAreDrawnThroughTheKeptInversions) {
  Lcms lcms;
  ASSERT_TRUE(lcms.complete()) << "lcms is not loaded with poppler";
  void* profile = rgb_profile_with_tables(lcms, 2.05);
  ASSERT_NE(profile, nullptr);
  unsigned int size = 0;
  ASSERT_TRUE(lcms.save_profile(profile, nullptr, &size));
  std::string icc(size, '\0');
  ASSERT_TRUE(lcms.save_profile(profile, icc.data(), &size));
  lcms.close_profile(profile);

  auto pdf = converter::PdfFile::open(pdf_with_output_intent(icc));
  ASSERT_TRUE(pdf) << pdf.error();
  const std::size_t before = converter::kept_curve_inversions();
  auto first = (*pdf)->render_grey(1, 1);
  ASSERT_TRUE(first);
  const std::size_t kept = converter::kept_curve_inversions();
  EXPECT_EQ(kept, before + 3);  // the profile's three curves
  auto second = (*pdf)->render_grey(1, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(converter::kept_curve_inversions(), kept);
  EXPECT_TRUE(first->pixels == second->pixels);
  EXPECT_LT(first->pixels[50 * first->width + 50], 200);  // the square is drawn
  EXPECT_GT(first->pixels[5 * first->width + 5], 250);
}

// Lines of pixels through poppler's kind of transform (exact, unoptimised) come out as lcms makes
// them, whatever the formats: three or four bytes in, one, three or four out, swapped channels; a
// pixel with an extra channel (which lcms leaves as it finds it) goes to lcms untouched, and so do
// short runs. Lines repeat colours (the kept ones) among new ones (some falling into a kept
// colour's slot). A transform keeps colours while it lives.
TEST(ConverterColour, PixelsThroughTransformsAreLcmsOwn) {
  Lcms lcms;
  ASSERT_TRUE(lcms.complete()) << "lcms is not loaded with poppler";
  constexpr unsigned int kRgb = 0x40019, kBgr = 0x40419, kRgba = 0x40099, kGrey = 0x30009, kCmyk = 0x60021;
  constexpr unsigned int kExact = 0x0100 | 0x2000;  // no optimisation, black point compensation: poppler's
  void* srgb = lcms.srgb();
  void* tabled = rgb_profile_with_tables(lcms, 1.9);
  const XyY d50{0.3457, 0.3585, 1.0};
  Curve* g = lcms.gamma(nullptr, 2.2);
  void* grey = lcms.grey_profile(&d50, g);
  lcms.free_curve(g);
  void* link = lcms.ink_limit(0x434D594B /* CMYK */, 250);
  ASSERT_TRUE(srgb && tabled && grey && link);
  struct Case {
    const char* name;
    void* from;
    unsigned int in;
    void* to;
    unsigned int out;
    std::size_t in_bytes, out_bytes;
    bool keeps;
  };
  const Case cases[] = {
      {"rgb to rgb", tabled, kRgb, srgb, kRgb, 3, 3, true},
      {"rgb to grey", srgb, kRgb, grey, kGrey, 3, 1, true},
      {"bgr to rgb", tabled, kBgr, srgb, kRgb, 3, 3, true},
      {"cmyk through a device link", link, kCmyk, nullptr, kCmyk, 4, 4, true},
      {"rgba, an extra channel", tabled, kRgba, srgb, kRgba, 4, 4, false},
  };
  std::mt19937 random(11);
  for (const auto& c : cases) {
    void* transform = lcms.create_transform(c.from, c.in, c.to, c.out, 0, kExact);
    ASSERT_NE(transform, nullptr) << c.name;
    const std::size_t tables = converter::transforms_keeping_colours();
    std::vector<std::vector<std::uint8_t>> palette(40);
    for (auto& colour : palette) {
      for (std::size_t k = 0; k < c.in_bytes; ++k) colour.push_back(static_cast<std::uint8_t>(random()));
    }
    for (unsigned int pixels : {600u, 600u, 7u, 1000u}) {
      std::vector<std::uint8_t> line;
      for (unsigned int i = 0; i < pixels; ++i) {
        if (random() % 4 == 0) {
          for (std::size_t k = 0; k < c.in_bytes; ++k) line.push_back(static_cast<std::uint8_t>(random()));
        } else {
          const auto& colour = palette[random() % palette.size()];
          line.insert(line.end(), colour.begin(), colour.end());
        }
      }
      std::vector<std::uint8_t> ours(pixels * c.out_bytes, 0x77), theirs(pixels * c.out_bytes, 0x77);
      cmsDoTransform(transform, line.data(), ours.data(), pixels);
      lcms.own_transform(transform, line.data(), theirs.data(), pixels);
      EXPECT_TRUE(ours == theirs) << c.name << ", " << pixels << " pixels";
    }
    EXPECT_EQ(converter::transforms_keeping_colours(), tables + (c.keeps ? 1 : 0)) << c.name;
    cmsDeleteTransform(transform);
    EXPECT_EQ(converter::transforms_keeping_colours(), tables) << c.name;
  }
  for (void* p : {srgb, tabled, grey, link}) lcms.close_profile(p);
}
