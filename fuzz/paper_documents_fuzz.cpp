// The converter's document readers: the layout document a converter hands back (and the mapping of
// one that reads into the reader's blocks), the reader's blocks file and the paper's metadata file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_engine/contract.hpp"
#include "paper_engine/model.hpp"
#include "paper_engine/store.hpp"

namespace paper = vessa::paper_engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vessa::fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string_view text = input.rest();
  switch (choice % 3) {
    case 0:
      if (paper::DoclingDoc::from_json(text)) (void)paper::builtin::map(text, std::nullopt);
      break;
    case 1: (void)paper::ReaderBlock::list_from_json(text); break;
    default: (void)paper::store::PaperMeta::from_json(text); break;
  }
  return 0;
}
