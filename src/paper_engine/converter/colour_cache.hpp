#pragma once
// Costs of drawing pages through poppler that lcms makes again and again for the same answer,
// answered here from what it answered before. lcms's own functions are defined in this program as
// well; the program's definition is the one every library loaded calls (the build exports them),
// and each hands lcms what it has not seen. The colours drawn stay the very same.
//
// Curve inversions: poppler builds four colour transforms from the document's output intent (the
// ICC profile a PDF/A file carries) for every page it draws, text layer, grey image or crop, each
// inverting the profile's tone curves. lcms inverts a tabulated curve by searching the table for
// each of 4096 samples, some ten milliseconds a transform, more than the rest of a page's drawing.
// The inversion depends on the table alone: a repeated one is a copy of the first.
//
// Parametric curves: each transform reads its profiles' tone curves anew, and lcms tabulates a
// curve given by a formula at 4096 points, a power each, for every one. The table depends on the
// formula's kind and parameters alone: a repeated curve is a copy of the first.
//
// Pixel transforms: an image in an ICC colour space goes through lcms line by line, every pixel
// through poppler's unoptimised (exact) transform, a quarter of a microsecond each. A pixel's
// colour depends on its own bytes alone, and a picture repeats its colours: each transform used on
// whole lines keeps the colours it made, and only the others go to lcms.
#include <cstddef>

extern "C" {
struct _cms_curve_struct;  // lcms's cmsToneCurve
_cms_curve_struct* cmsReverseToneCurveEx(unsigned int samples, const _cms_curve_struct* curve);
_cms_curve_struct* cmsBuildParametricToneCurve(void* context, int type, const double params[]);
void cmsDoTransform(void* transform, const void* input, void* output, unsigned int pixels);
void cmsDeleteTransform(void* transform);
}

namespace vessa::paper_engine::converter {

// How many inverted curves the program keeps (a few for each profile seen; bounded).
std::size_t kept_curve_inversions();
// How many parametric curves the program keeps (bounded).
std::size_t kept_parametric_curves();
// How many transforms keep the colours they made now (bounded; dropped with their transform).
std::size_t transforms_keeping_colours();

}  // namespace vessa::paper_engine::converter
