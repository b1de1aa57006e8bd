#pragma once
// Name parts of the files and folders the exports write.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vessa::desktop_shell {
// ASCII letters (folded to lower case), ASCII digits and the CJK ideographs U+4E00..U+9FA5 stay; every
// run of anything else becomes one "-"; hyphens at both ends go; then the first 48 characters.
std::string slugify(std::string_view text);
// "&" first, then "<", ">", the double quote and the apostrophe. Characters XML cannot carry at all
// (C0 controls other than tab, line feed and carriage return, U+FFFE, U+FFFF, invalid UTF-8) become
// U+FFFD, so the document stays well-formed.
std::string escape_xml(std::string_view text);

// A text made fit to stand in a file name on Linux, macOS and Windows, and inside an Obsidian link
// target: a plain text is kept; control characters, the characters Windows refuses (< > : " / \ | ? *),
// the link syntax characters # ^ [ ], invalid UTF-8 and a leading dot become "%XX"; "." and ".." are
// encoded whole.
std::string portable_name_part(std::string_view text);

// The names of one folder, compared the way macOS and Windows compare them (Unicode NFC, case folded),
// so that no two names written into the folder land on one file there. Keeps a 64-bit key per name.
class FolderNames {
 public:
  // Every entry the folder holds now counts as taken.
  static FolderNames of_existing(const std::filesystem::path& folder);
  // A name something else writes into the folder.
  void reserve(std::string_view name);
  bool taken(std::string_view name) const;
  // `stem` + `extension` when that name is free, valid and fits 255 bytes; otherwise the stem, cut when
  // long, with "~" and a hash of `identity` (and then "-2", "-3", ...) until the name is free.
  // Claims the name returned. `stem` should already be a portable name part.
  std::string claim(std::string_view stem, std::string_view extension, std::string_view identity);
  // `stem` + `extension`, else with "-2", "-3", ... before the extension: the first name that is free.
  std::string claim_numbered(std::string_view stem, std::string_view extension);

 private:
  std::unordered_set<std::uint64_t> keys_;
};
}  // namespace vessa::desktop_shell
