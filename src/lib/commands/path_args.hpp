#pragma once
// Path arguments: texts without a NUL, which the file system would read as the path's end. The check
// runs in the argument's turn, so an earlier bad argument is still the one named.
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_table.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::lib::commands {

inline Arg<std::string> path(std::string_view key) {
  return arg::then(arg::text(key), [](const Args&, std::string text) -> Result<std::string> {
    if (auto checked = viewpoint_store::check_path_argument(text); !checked) return core::fail(checked.error());
    return text;
  });
}

inline Arg<std::vector<std::string>> path_list(std::string_view key) {
  return arg::then(arg::text_list(key),
                   [](const Args&, std::vector<std::string> list) -> Result<std::vector<std::string>> {
                     for (const auto& text : list)
                       if (auto checked = viewpoint_store::check_path_argument(text); !checked)
                         return core::fail(checked.error());
                     return list;
                   });
}

}  // namespace vessa::lib::commands
