// The JSON layer and the record readers over arbitrary text: no crash, no hang, and a parsed value
// written out reads back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "desktop_shell/base/settings.hpp"
#include "fuzz/fuzz_input.hpp"
#include "viewpoint_store/records.hpp"

using namespace vessa;

namespace {

template <class R>
void read_both(std::string_view text, const core::json::Shape<R>& shape) {
  (void)core::json::read_record_text(text, shape);
  (void)core::json::read_list_text(text, shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vessa::fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string_view text = input.rest();

  auto parsed = core::json::parse(text);
  if (parsed) {
    auto again = core::json::parse(parsed->dump());
    if (!again || *again != *parsed) std::abort();  // writing and reading back must agree
    (void)core::json::to_json(core::json::node_of(*parsed));
    (void)core::json::describe(*parsed);
  }

  switch (choice % 9) {
    case 0: (void)desktop_shell::parse_shell_state(text); break;
    case 1: read_both(text, viewpoint_store::rag_hit_shape()); break;
    case 2: read_both(text, viewpoint_store::article_shape()); break;
    case 3: read_both(text, viewpoint_store::paper_shape()); break;
    case 4: read_both(text, viewpoint_store::book_shape()); break;
    case 5: read_both(text, viewpoint_store::annotation_shape()); break;
    case 6: read_both(text, viewpoint_store::viewpoint_shape()); break;
    case 7: read_both(text, viewpoint_store::flashcard_shape()); break;
    default: read_both(text, desktop_shell::preferences_shape()); break;
  }
  return 0;
}
