#pragma once
// Name parts of the files and folders the exports write.
#include <string>
#include <string_view>

namespace vessa::desktop_shell {
// ASCII letters (folded to lower case), ASCII digits and the CJK ideographs U+4E00..U+9FA5 stay; every
// run of anything else becomes one "-"; hyphens at both ends go; then the first 48 characters.
std::string slugify(std::string_view text);
// "&" first, then "<", ">", the double quote and the apostrophe.
std::string escape_xml(std::string_view text);
}  // namespace vessa::desktop_shell
