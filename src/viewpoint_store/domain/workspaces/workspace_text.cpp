// Text of workspace files: PDF through poppler, EPUB chapters through libzip and the HTML renderer,
// Markdown front matter, and the content hash.
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "core/files.hpp"
#include "core/html_text.hpp"
#include "core/text.hpp"

namespace vessa::viewpoint_store::domain {

namespace {

// Column limit passed to the HTML renderer for EPUB chapters.
constexpr std::size_t kHtmlLineWidth = 96;

// Lines split at "\n", a carriage return before it dropped, no empty line after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  // For "a\r\nb\n" the visitor sees "a" and then "b": after the last newline start equals the size
  // and the loop ends. Empty lines in the middle are still visited. The visitor returns false to
  // stop early, and the views it receives point into the caller's text, so they must not outlive
  // it.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Strips every repeat of the character from each end independently, so an unbalanced quote goes
// too.
std::string_view strip_char(std::string_view value, char c) {
  while (!value.empty() && value.front() == c) value.remove_prefix(1);
  while (!value.empty() && value.back() == c) value.remove_suffix(1);
  return value;
}

// A missing key and a value that is not a string both give nullopt, so callers cannot tell them
// apart here. They test contains() first where that difference matters.
std::optional<std::string> text_member(const core::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// ---- SipHash-1-3.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Running state for hash_content. The starting words, the rotation counts and the order of the
// steps all feed the result, so changing any of them changes the hashes of existing content.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // The message word goes into v3 before the round and into v0 after it. One round per block is
  // the "1" in SipHash-1-3.
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Builds the word byte by byte, so the result does not depend on the machine's byte order or on
// alignment. Needs n of at most 8; n = 0 gives 0, which the final block relies on when no tail
// bytes are left.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

// poppler prints its complaints to standard error unless told otherwise.
void quiet_poppler() {
  // The handler is global to the process, so it is installed once even when several threads
  // extract PDFs at the same time.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// The returned string is a copy, so it stays valid after the caller releases the error object with
// zip_error_fini.
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// For entries made on Unix the upper 16 bits of the attributes hold the file mode: 0xA1FF0000
// shifts to 0xA1FF, whose type bits 0xA000 mean a symbolic link. On other systems those bits have
// no such meaning, hence the opsys test. If the attributes can't be read, the entry counts as an
// ordinary one.
bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Whether the element tree of `html` goes deeper than `limit`, found by one pass over its tags the
// way a parser nests them: void and self-closed elements do not nest, an element whose end tag may be
// left out (a list item, a paragraph, a table cell) ends at its next sibling, and an end tag closes up
// to the element it names. Rendering walks the tree recursively, so a chapter that nests deeper than
// any real book would exhaust the stack.
bool nests_deeper_than(std::string_view html, std::size_t limit) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br",    "col",   "embed", "hr",  "img",
                                               "input", "link", "meta", "param", "source", "track", "wbr"};
  static constexpr std::string_view kOptionalEnd[] = {"li", "p",     "dt",    "dd",    "tr",       "td", "th",
                                                      "option", "thead", "tbody", "tfoot", "colgroup", "rt", "rp"};
  auto in = [](std::string_view name, const auto& list) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
  };
  // Names of the elements open at this point, outermost first; its size is the current depth.
  std::vector<std::string> open;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      // Comments are skipped whole, so tags written inside them don't count. An unterminated one
      // ends the scan.
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    std::size_t start = i + (closing ? 2 : 1);
    std::size_t stop = start;
    while (stop < html.size() && (std::isalnum(static_cast<unsigned char>(html[stop])) || html[stop] == '-' ||
                                  html[stop] == ':')) {
      ++stop;
    }
    const auto end = html.find('>', stop);
    if (end == std::string_view::npos) break;
    std::string name = core::text::ascii_lower(html.substr(start, stop - start));
    const bool self_closed = end > i && html[end - 1] == '/';
    i = end + 1;
    if (name.empty()) continue;  // "<!DOCTYPE …>", "<?xml …?>", a stray "<"
    if (closing) {
      auto match = std::find(open.rbegin(), open.rend(), name);
      // The reverse iterator's base() points one past the match, so prev() lands on the matched
      // element itself. It is erased with everything opened inside it: with div, p, b open,
      // "</div>" empties the list. An end tag that matches nothing is ignored.
      if (match != open.rend()) open.erase(std::prev(match.base()), open.end());
      continue;
    }
    if (self_closed || in(name, kVoid)) continue;
    // Looks at the innermost element alone. In "<li>a<li>b" the second li replaces the first and
    // the depth stays 1, while in "<li><ul><li>" the ul lies between them and the depth grows to
    // 3.
    if (in(name, kOptionalEnd) && !open.empty() && open.back() == name) open.pop_back();
    open.push_back(std::move(name));
    // A depth equal to the limit passes; with a limit of 2, the third open element returns true.
    if (open.size() > limit) return true;
  }
  return false;
}

// Compares in lower case, so "CH1.XHTML" counts. ".xhtml" needs its own test because it does not
// end in ".html".
bool has_html_name(std::string_view name) {
  std::string lower = core::text::ascii_lower(name);
  auto ends = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends(".xhtml") || ends(".html") || ends(".htm");
}

}  // namespace

// Trims each line and drops the blank ones, joining the rest with single newlines. The result
// therefore holds no empty line, which lets extract_epub_text use one as its chapter separator.
// NULs become spaces first, so "a\0b" gives "a b" instead of a string that C code would cut short.
std::string normalize_extracted_text(std::string_view text) {
  std::string cleaned(text);
  for (char& c : cleaned) {
    if (c == '\0') c = ' ';
  }
  std::string out;
  out.reserve(cleaned.size());
  for_each_line(cleaned, [&](std::string_view line) {
    std::string_view trimmed = core::text::trim(line);
    if (!trimmed.empty()) {
      if (!out.empty()) out += '\n';
      out.append(trimmed);
    }
    return true;
  });
  return out;
}

// The first line starting with "# " decides: if nothing follows the marker, the scan still stops
// and there is no title. "## Part" does not match, since its second character is not a space.
std::optional<std::string> markdown_title(std::string_view text) {
  std::optional<std::string> title;
  for_each_line(text, [&](std::string_view line) {
    if (line.size() < 2 || line[0] != '#' || line[1] != ' ') return true;
    std::string_view rest = core::text::trim(line.substr(2));
    if (!rest.empty()) title = std::string(rest);
    return false;
  });
  return title;
}

// Without an opening "---" line and a later line starting with "---", the whole text is treated as
// plain Markdown and just the title is filled in. Otherwise the lines between the two are read as
// flat "key: value" pairs, not as full YAML.
MarkdownFrontMatter parse_markdown_front_matter(std::string_view text) {
  MarkdownFrontMatter result;
  std::size_t close = std::string_view::npos;
  if (text.substr(0, 4) == "---\n") close = text.find("\n---", 4);
  if (close == std::string_view::npos) {
    result.title = markdown_title(text);
    return result;
  }
  core::Json object = core::Json::object();
  for_each_line(text.substr(4, close - 4), [&](std::string_view line) {
    // Splits at the first colon, so "time: 10:30" gives the key "time" and the value "10:30".
    // Lines without a colon or with an empty key are skipped.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = core::text::trim(line.substr(0, colon));
    if (key.empty()) return true;
    std::string_view value = core::text::trim(line.substr(colon + 1));
    // Double quotes come off first, then single ones: "'a'" inside double quotes ends up as a, but
    // double quotes inside single ones are kept.
    value = strip_char(strip_char(value, '"'), '\'');
    // A repeated key keeps its last value. Values are stored as strings, numbers and booleans
    // included.
    object[std::string(key)] = std::string(value);
    return true;
  });
  // A title key wins even when its value is empty; the heading is consulted when the key is
  // absent. The two spellings of the keys below follow the same rule, with the underscore form
  // first.
  result.title = object.contains("title") ? text_member(object, "title") : markdown_title(text);
  result.source_url = object.contains("source_url") ? text_member(object, "source_url") : text_member(object, "sourceUrl");
  result.vessa_id = object.contains("vessa_id") ? text_member(object, "vessa_id") : text_member(object, "vessaId");
  // Moved last, because the fields above are read from the object.
  result.front_matter = std::move(object);
  return result;
}

// SipHash-1-3 over the message, returned as 16 lowercase hex digits.
std::string hash_content(std::string_view bytes) {
  // The message is the byte count (u64, little-endian) followed by the bytes.
  std::string message;
  message.reserve(bytes.size() + 8);
  std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) message += static_cast<char>((length >> (8 * i)) & 0xff);
  message.append(bytes);

  SipState s;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t n = message.size();
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.block(load_le(data + i, 8));
  // The final block carries the 0 to 7 leftover bytes, with the low byte of the message length on
  // top. Three bytes of content make an 11-byte message: one whole block, then three tail bytes
  // and 0x0b in the top byte.
  std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(data + whole, n - whole);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  std::uint64_t h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  char out[17];
  // Zero padding keeps the width at 16 digits, and the seventeenth byte of the buffer holds the
  // terminator.
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Returns the content as UTF-8, or nullopt when it is neither UTF-16 with a byte order mark nor
// valid UTF-8. UTF-16 of odd length falls through to the UTF-8 test and fails there, as 0xFF and
// 0xFE can't occur in UTF-8.
std::optional<std::string> text_file_content(std::string_view bytes) {
  std::string text;
  const bool little = bytes.starts_with("\xFF\xFE");
  if ((little || bytes.starts_with("\xFE\xFF")) && bytes.size() % 2 == 0) {
    auto unit = [&](std::size_t at) {
      const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
      return static_cast<char32_t>(little ? (b << 8 | a) : (a << 8 | b));
    };
    text.reserve(bytes.size());
    // Starts at 2 to leave out the byte order mark. The even size checked above guarantees that
    // each unit has both bytes.
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      char32_t c = unit(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 2 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of i consumes the second unit.
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        // A surrogate without its partner becomes the replacement character, and the unit after it
        // is still decoded on its own.
        c = 0xFFFD;
      }
      core::text::append_utf8(text, c);
    }
  } else if (core::text::is_valid_utf8(bytes)) {
    text.assign(bytes);
  } else {
    return std::nullopt;
  }
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

core::Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
  quiet_poppler();
  // Read by us first: a path that is no longer a regular file fails instead of blocking.
  auto bytes = read_regular_file(path);
  if (!bytes) return core::fail(bytes.error());
  // poppler takes the length as an int, so this check has to precede the cast below.
  if (bytes->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return core::fail("failed to load PDF document");
  // poppler reads from this buffer without copying it, so bytes must outlive the document. Being
  // declared earlier, it is destroyed later.
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!document) return core::fail("failed to load PDF document");
  if (document->is_locked()) return core::fail("PDF document is encrypted");
  std::string text;
  int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    // A page that can't be created is left out, and the remaining pages are still extracted.
    if (!page) continue;
    auto bytes = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    if (!text.empty()) text += '\n';
    text.append(bytes.begin(), bytes.end());
  }
  return normalize_extracted_text(text);
}

// Chapters are joined in the order of the archive's entries, not in the reading order given by the
// book's package file.
core::Result<std::string> extract_epub_text(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return core::fail(bytes.error());

  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It stays owned by bytes, which is declared before
  // the archive guard and so outlives the archive.
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return core::fail(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    // On failure the source still belongs to us. On success the archive takes it over, so it must
    // not be freed after this branch.
    zip_source_free(source);
    return core::fail(text);
  }
  zip_error_fini(&error);
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* a) { zip_discard(a); });

  std::string joined;
  std::optional<std::string> too_deep;  // the first chapter skipped for its depth
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return core::fail(zip_error_text(zip_get_error(archive)));
    // Declared inside the loop, so each entry is closed before the next one opens and before the
    // archive itself goes away, on early returns as well.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_guard(file, zip_fclose);

    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive, index, 0, &info) != 0 || info.name == nullptr) continue;
    std::string_view name(info.name);
    if ((!name.empty() && name.back() == '/') || is_symlink_entry(archive, index)) continue;
    if (!has_html_name(name)) continue;

    // A hostile archive can claim anything; the caps hold on what is actually inflated.
    std::uint64_t declared = (info.valid & ZIP_STAT_SIZE) ? info.size : 0;
    std::uint64_t compressed = (info.valid & ZIP_STAT_COMP_SIZE) ? info.comp_size : 0;
    // If the archive gives no compressed size this is 0, and an entry larger than 1 MiB then
    // fails.
    std::uint64_t ratio_cap = compressed * kEpubEntryMaxRatio;
    auto over_cap = [&](std::uint64_t size) {
      // The ratio applies above 1 MiB alone, so small, highly compressible chapters pass.
      return size > kEpubEntryMaxBytes || (size > 1024 * 1024 && size > ratio_cap);
    };
    if (over_cap(declared)) return core::fail("EPUB entry " + std::string(name) + " exceeds the size limit");

    std::string html;
    char buffer[65536];
    bool failed = false;
    while (true) {
      zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      html.append(buffer, static_cast<std::size_t>(n));
      // Checked after each read, so the text exceeds a cap by at most one 64 KiB buffer before
      // extraction fails.
      if (over_cap(html.size())) return core::fail("EPUB entry " + std::string(name) + " exceeds the size limit");
    }
    // A chapter that can't be read through or isn't UTF-8 is skipped, while one over the size
    // limit fails the whole book.
    if (failed || !core::text::is_valid_utf8(html)) continue;
    // Must run before html_to_text, whose recursion it bounds.
    if (nests_deeper_than(html, kEpubChapterMaxDepth)) {
      if (!too_deep) too_deep = std::string(name);
      continue;
    }
    std::string chapter = normalize_extracted_text(core::html_to_text(html, kHtmlLineWidth));
    if (chapter.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += chapter;
  }
  // Depth is reported as the error when no chapter gave any text; if others did, the deep ones are
  // left out silently.
  if (core::text::is_blank(joined) && too_deep) {
    return core::fail("EPUB chapter " + *too_deep + " nests deeper than " + std::to_string(kEpubChapterMaxDepth) +
                      " elements");
  }
  if (core::text::is_blank(joined)) return core::fail("EPUB contains no readable HTML chapters");
  return joined;
}

}  // namespace vessa::viewpoint_store::domain
