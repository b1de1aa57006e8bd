// The converter's document readers: the layout document a converter hands back (and the mapping of
// one that reads into the reader's blocks), the reader's blocks file and the paper's metadata file;
// and our PDF converter itself on whatever bytes come (recognition and picture crops left out, so
// a run stays short).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_engine/converter/converter.hpp"
#include "paper_engine/contract.hpp"
#include "paper_engine/model.hpp"
#include "paper_engine/store.hpp"

namespace paper = vessa::paper_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vessa::fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string_view text = input.rest();
  switch (choice % 4) {
    case 0:
      if (paper::DoclingDoc::from_json(text)) (void)paper::builtin::map(text, std::nullopt);
      break;
    case 1: (void)paper::ReaderBlock::list_from_json(text); break;
    case 2: (void)paper::store::PaperMeta::from_json(text); break;
    default: {
      paper::converter::Options options;
      options.recognise = false;
      options.picture_images = false;
      if (auto doc = paper::converter::convert(text, options, nullptr)) (void)paper::builtin::map(*doc, std::string(text));
    }
  }
  return 0;
}
