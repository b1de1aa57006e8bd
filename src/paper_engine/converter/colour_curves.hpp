#pragma once
// poppler draws every page (for its text, its grey image or a crop) through colour transforms it
// builds anew from the document's output intent, the ICC profile a PDF/A file carries: four a page,
// each inverting the profile's tone curves. lcms inverts a tabulated curve by searching the table
// for each of 4096 samples, some ten milliseconds a transform, more than the rest of a page's
// drawing. The inversion depends on the table alone, so this program answers a repeated one with a
// copy of the first answer: lcms's own function is defined here as well, and the program's
// definition is the one every library loaded calls (the build exports it for that). Its answers
// are lcms's own, copied; the colours drawn stay the same.
#include <cstddef>

extern "C" {
struct _cms_curve_struct;  // lcms's cmsToneCurve
_cms_curve_struct* cmsReverseToneCurveEx(unsigned int samples, const _cms_curve_struct* curve);
}

namespace vessa::paper_engine::converter {

// How many inverted curves the program keeps (a few for each profile seen; bounded).
std::size_t kept_curve_inversions();

}  // namespace vessa::paper_engine::converter
