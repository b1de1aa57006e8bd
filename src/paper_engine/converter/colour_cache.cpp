#include "paper_engine/converter/colour_cache.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vessa::paper_engine::converter {
namespace {

using Curve = _cms_curve_struct;

// lcms's functions, looked up in the library loaded with poppler (the build needs no lcms
// headers); those we stand in for are lcms's own, the next definitions after ours.
struct Lcms {
  Curve* (*reverse)(unsigned int, const Curve*) = nullptr;
  int (*parametric_type)(const Curve*) = nullptr;
  int (*multisegment)(const Curve*) = nullptr;
  unsigned int (*entries)(const Curve*) = nullptr;
  const std::uint16_t* (*table)(const Curve*) = nullptr;
  Curve* (*duplicate)(const Curve*) = nullptr;
  void (*transform)(void*, const void*, void*, unsigned int) = nullptr;
  void (*delete_transform)(void*) = nullptr;
  unsigned int (*input_format)(void*) = nullptr;
  unsigned int (*output_format)(void*) = nullptr;
  Curve* (*parametric)(void*, int, const double*) = nullptr;
  bool complete() const { return parametric_type && multisegment && entries && table && duplicate; }
  bool formats() const { return input_format && output_format; }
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
    l.transform = reinterpret_cast<decltype(l.transform)>(::dlsym(RTLD_NEXT, "cmsDoTransform"));
    l.delete_transform = reinterpret_cast<decltype(l.delete_transform)>(::dlsym(RTLD_NEXT, "cmsDeleteTransform"));
    l.input_format = reinterpret_cast<decltype(l.input_format)>(::dlsym(RTLD_DEFAULT, "cmsGetTransformInputFormat"));
    l.output_format = reinterpret_cast<decltype(l.output_format)>(::dlsym(RTLD_DEFAULT, "cmsGetTransformOutputFormat"));
    l.parametric = reinterpret_cast<decltype(l.parametric)>(::dlsym(RTLD_NEXT, "cmsBuildParametricToneCurve"));
    return l;
  }();
  return found;
}

// Curves lcms would make again for the same key, kept for the process's life: a document's profile
// gives three curves, a handful of profiles a process, and past the bound curves are made afresh, as
// lcms makes them. Never destroyed: lcms may run during exit.
template <class Key>
class KeptCurves {
 public:
  static constexpr std::size_t kMax = 48;
  static KeptCurves& all() {
    static auto* kept = new KeptCurves();
    return *kept;
  }
  // A copy of the curve kept for `key`; else `make()`'s curve, whose copy is kept while there is room.
  template <class Make>
  Curve* copy_or_make(Key key, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (Curve* kept = find(key)) return lcms().duplicate(kept);
    }
    Curve* made = make();
    if (made == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    if (entries_.size() < kMax && find(key) == nullptr) {
      if (Curve* copy = lcms().duplicate(made)) entries_.emplace_back(std::move(key), copy);
    }
    return made;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  Curve* find(const Key& key) const {
    for (const auto& [k, curve] : entries_) {
      if (k == key) return curve;
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<std::pair<Key, Curve*>> entries_;
};

// An inversion depends on the table inverted and the samples asked for.
struct InversionKey {
  unsigned int samples = 0;
  std::vector<std::uint16_t> table;
  bool operator==(const InversionKey&) const = default;
};

// Parametric curves: lcms's built-in kinds and how many parameters each reads (a negative kind is
// the inverse, with as many). Another kind (a plug-in's) is built afresh every time.
std::size_t parameter_count(int type) {
  switch (type < 0 ? -type : type) {
    case 1: case 108: case 109: return 1;
    case 2: return 3;
    case 3: case 6: return 4;
    case 4: case 7: case 8: return 5;
    case 5: return 7;
    default: return 0;
  }
}

// The parameters a kind reads, the rest zero; compared byte for byte, so that -0 and 0 stay apart.
struct ParametricKey {
  int type = 0;
  std::array<double, 7> params{};
  bool operator==(const ParametricKey& other) const {
    return type == other.type && std::memcmp(params.data(), other.params.data(), sizeof params) == 0;
  }
};

// lcms's pixel format words: bytes per sample, channels, extra channels, planar, float.
constexpr unsigned int format_bytes(unsigned int f) { return f & 7; }
constexpr unsigned int format_channels(unsigned int f) { return (f >> 3) & 15; }
constexpr unsigned int format_extra(unsigned int f) { return (f >> 7) & 7; }
constexpr bool format_planar(unsigned int f) { return ((f >> 12) & 1) != 0; }
constexpr bool format_float(unsigned int f) { return ((f >> 22) & 1) != 0; }

// A pixel whose bytes are its colour's samples and nothing else (no extra channel, which lcms
// may leave unwritten): one to four bytes, side by side.
bool whole_byte_pixels(unsigned int f) {
  return format_bytes(f) == 1 && !format_float(f) && !format_planar(f) && format_extra(f) == 0 && format_channels(f) >= 1 &&
         format_channels(f) <= 4;
}

// The colours one transform made: a table indexed by a hash of the input pixel's bytes, each slot
// holding the last input that fell there and its output.
struct ColourTable {
  static constexpr int kSlotBits = 17;  // four in five pixels of a photograph found here
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  unsigned int input_format = 0, output_format = 0;
  std::size_t in_bytes = 0, out_bytes = 0;
  std::array<std::uint32_t, kSlots> input{};
  std::array<std::uint32_t, kSlots> output{};
  std::array<bool, kSlots> used{};
  std::mutex lock;  // poppler uses a transform on one thread, but nothing here relies on it
  // The misses of one call, made by lcms together.
  std::vector<std::uint8_t> miss_in, miss_out;
  std::vector<std::uint32_t> miss_at;
};

std::size_t slot_of(std::uint32_t key) { return (key * 2654435761u) >> (32 - ColourTable::kSlotBits); }

std::uint32_t read_pixel(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// Only transforms used on lines of this many pixels or more keep their colours: poppler's single
// colours (a fill, a stroke) go to lcms as they come.
constexpr unsigned int kLinePixels = 32;
// Live transforms keeping colours (a table is 1.2 MB; a page's images have a few).
constexpr std::size_t kMaxTables = 8;

// By the transform's address: poppler deletes each transform through lcms's function, which drops
// its table before the address can be used again.
std::mutex tables_lock;
std::unordered_map<void*, std::unique_ptr<ColourTable>>& tables() {
  static auto* all = new std::unordered_map<void*, std::unique_ptr<ColourTable>>();  // lcms may run during exit
  return *all;
}

}  // namespace

std::size_t transforms_keeping_colours() {
  std::lock_guard lock(tables_lock);
  return tables().size();
}

std::size_t kept_curve_inversions() { return KeptCurves<InversionKey>::all().size(); }

std::size_t kept_parametric_curves() { return KeptCurves<ParametricKey>::all().size(); }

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
  return KeptCurves<InversionKey>::all().copy_or_make(
      InversionKey{samples, std::vector<std::uint16_t>(table, table + entries)},
      [&] { return l.reverse(samples, curve); });
}

extern "C" _cms_curve_struct* cmsBuildParametricToneCurve(void* context, int type, const double params[]) {
  using namespace vessa::paper_engine::converter;
  const Lcms& l = lcms();
  if (l.parametric == nullptr) return nullptr;  // no lcms loaded: nobody asks for a curve
  const std::size_t n = parameter_count(type);
  // A context may bring curve kinds of its own: only the default one's curves are kept.
  if (context != nullptr || params == nullptr || n == 0 || l.duplicate == nullptr) return l.parametric(context, type, params);
  ParametricKey key{type, {}};
  std::memcpy(key.params.data(), params, n * sizeof *params);
  return KeptCurves<ParametricKey>::all().copy_or_make(key, [&] { return l.parametric(context, type, params); });
}

extern "C" void cmsDoTransform(void* transform, const void* input, void* output, unsigned int pixels) {
  using namespace vessa::paper_engine::converter;
  const Lcms& l = lcms();
  if (l.transform == nullptr) return;  // no lcms loaded: nobody can have made the transform
  if (pixels < kLinePixels || transform == nullptr || !l.formats()) return l.transform(transform, input, output, pixels);
  const unsigned int in_format = l.input_format(transform), out_format = l.output_format(transform);
  if (!whole_byte_pixels(in_format) || !whole_byte_pixels(out_format)) return l.transform(transform, input, output, pixels);
  ColourTable* table = nullptr;
  {
    std::lock_guard lock(tables_lock);
    auto& all = tables();
    auto at = all.find(transform);
    if (at == all.end() && all.size() < kMaxTables) at = all.emplace(transform, std::make_unique<ColourTable>()).first;
    if (at != all.end()) table = at->second.get();
  }
  if (table == nullptr) return l.transform(transform, input, output, pixels);
  std::lock_guard lock(table->lock);
  if (table->input_format != in_format || table->output_format != out_format) {  // new, or its formats changed
    table->input_format = in_format, table->output_format = out_format;
    table->in_bytes = format_channels(in_format), table->out_bytes = format_channels(out_format);
    table->used.fill(false);
  }
  const std::size_t nin = table->in_bytes, nout = table->out_bytes;
  const auto* in = static_cast<const std::uint8_t*>(input);
  auto* out = static_cast<std::uint8_t*>(output);
  table->miss_in.clear();
  table->miss_at.clear();
  for (unsigned int i = 0; i < pixels; ++i) {
    const std::uint32_t key = read_pixel(in + std::size_t{i} * nin, nin);
    const std::size_t slot = slot_of(key);
    if (table->used[slot] && table->input[slot] == key) {
      std::memcpy(out + std::size_t{i} * nout, &table->output[slot], nout);
    } else {
      table->miss_in.insert(table->miss_in.end(), in + std::size_t{i} * nin, in + std::size_t{i} * nin + nin);
      table->miss_at.push_back(i);
    }
  }
  if (table->miss_at.empty()) return;
  const auto misses = static_cast<unsigned int>(table->miss_at.size());
  table->miss_out.resize(std::size_t{misses} * nout);
  l.transform(transform, table->miss_in.data(), table->miss_out.data(), misses);
  for (unsigned int k = 0; k < misses; ++k) {
    const std::uint8_t* made = table->miss_out.data() + std::size_t{k} * nout;
    std::memcpy(out + std::size_t{table->miss_at[k]} * nout, made, nout);
    const std::uint32_t key = read_pixel(table->miss_in.data() + std::size_t{k} * nin, nin);
    const std::size_t slot = slot_of(key);
    table->input[slot] = key;
    table->output[slot] = read_pixel(made, nout);
    table->used[slot] = true;
  }
}

extern "C" void cmsDeleteTransform(void* transform) {
  using namespace vessa::paper_engine::converter;
  const Lcms& l = lcms();
  {
    std::lock_guard lock(tables_lock);
    tables().erase(transform);
  }
  if (l.delete_transform != nullptr) l.delete_transform(transform);
}
