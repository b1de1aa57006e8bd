#include "paper_engine/converter/colour_curves.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace vessa::paper_engine::converter {
namespace {

using Curve = _cms_curve_struct;

// lcms's functions, looked up in the library loaded with poppler (the build needs no lcms
// headers); the inversion itself is lcms's own, the next definition after ours.
struct Lcms {
  Curve* (*reverse)(unsigned int, const Curve*) = nullptr;
  int (*parametric_type)(const Curve*) = nullptr;
  int (*multisegment)(const Curve*) = nullptr;
  unsigned int (*entries)(const Curve*) = nullptr;
  const std::uint16_t* (*table)(const Curve*) = nullptr;
  Curve* (*duplicate)(const Curve*) = nullptr;
  bool complete() const { return parametric_type && multisegment && entries && table && duplicate; }
};

const Lcms& lcms() {
  static const Lcms found = [] {
    Lcms l;
    l.reverse = reinterpret_cast<decltype(l.reverse)>(::dlsym(RTLD_NEXT, "cmsReverseToneCurveEx"));
    l.parametric_type = reinterpret_cast<decltype(l.parametric_type)>(::dlsym(RTLD_DEFAULT, "cmsGetToneCurveParametricType"));
    l.multisegment = reinterpret_cast<decltype(l.multisegment)>(::dlsym(RTLD_DEFAULT, "cmsIsToneCurveMultisegment"));
    l.entries = reinterpret_cast<decltype(l.entries)>(::dlsym(RTLD_DEFAULT, "cmsGetToneCurveEstimatedTableEntries"));
    l.table = reinterpret_cast<decltype(l.table)>(::dlsym(RTLD_DEFAULT, "cmsGetToneCurveEstimatedTable"));
    l.duplicate = reinterpret_cast<decltype(l.duplicate)>(::dlsym(RTLD_DEFAULT, "cmsDupToneCurve"));
    return l;
  }();
  return found;
}

struct Inversion {
  unsigned int samples = 0;
  std::vector<std::uint16_t> table;  // the curve inverted
  Curve* inverse = nullptr;          // kept for the process's life
};

// A document's profile gives three curves, a handful of profiles a process: past the bound
// inversions are made afresh, as lcms makes them.
constexpr std::size_t kMaxKept = 48;

std::mutex kept_lock;
std::vector<Inversion>& kept() {
  static auto* inversions = new std::vector<Inversion>();  // never destroyed: lcms may run during exit
  return *inversions;
}

Curve* find_kept(unsigned int samples, const std::uint16_t* table, unsigned int entries) {
  for (const Inversion& k : kept()) {
    if (k.samples == samples && k.table.size() == entries && std::memcmp(k.table.data(), table, entries * sizeof *table) == 0) {
      return k.inverse;
    }
  }
  return nullptr;
}

}  // namespace

std::size_t kept_curve_inversions() {
  std::lock_guard lock(kept_lock);
  return kept().size();
}

}  // namespace vessa::paper_engine::converter

extern "C" _cms_curve_struct* cmsReverseToneCurveEx(unsigned int samples, const _cms_curve_struct* curve) {
  using namespace vessa::paper_engine::converter;
  const Lcms& l = lcms();
  if (l.reverse == nullptr) return nullptr;  // no lcms loaded: nobody can have made the curve
  // Only a curve given by its table alone is inverted from the table: a parametric one lcms
  // inverts by formula, at no cost.
  if (curve == nullptr || !l.complete() || l.parametric_type(curve) != 0 || l.multisegment(curve) != 0) {
    return l.reverse(samples, curve);
  }
  const unsigned int entries = l.entries(curve);
  const std::uint16_t* table = l.table(curve);
  if (table == nullptr || entries == 0) return l.reverse(samples, curve);
  {
    std::lock_guard lock(kept_lock);
    if (Curve* inverse = find_kept(samples, table, entries)) return l.duplicate(inverse);
  }
  Curve* made = l.reverse(samples, curve);
  if (made == nullptr) return nullptr;
  std::lock_guard lock(kept_lock);
  if (kept().size() < kMaxKept && find_kept(samples, table, entries) == nullptr) {
    if (Curve* copy = l.duplicate(made)) kept().push_back(Inversion{samples, std::vector<std::uint16_t>(table, table + entries), copy});
  }
  return made;
}
