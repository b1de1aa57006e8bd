/*
 * Produces the text and file names that exports need: slugs, XML-escaped text, portable name parts
 * and names unique within a folder. FolderNames keeps a hash of each name in use, taken after
 * normalising and case folding, so names differing only in case collide. It is seeded from a
 * folder's entries or by `reserve`; a claim then tries candidates until one is new, records it and
 * returns it. Claiming creates no file, so names are unique only against what that object has
 * recorded.
 */
#include "desktop_shell/export_names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <system_error>

#include "core/siphash.hpp"
#include "core/text.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;

// Each run of other characters becomes one hyphen, and hyphens at the ends are dropped: "Hello,
// World!" gives "hello-world". Text with nothing to keep gives an empty string, which the caller
// must expect.
std::string slugify(std::string_view text) {
  std::u32string kept;
  bool last_separator = false;
  for (char32_t c : core::text::decode_utf8(text)) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= 0x4E00 && c <= 0x9FA5);
    if (keep) {
      kept.push_back(c);
      last_separator = false;
    } else if (!last_separator) {
      kept.push_back(U'-');
      last_separator = true;
    }
  }
  std::size_t start = kept.find_first_not_of(U'-');
  if (start == std::u32string::npos) return {};
  std::size_t end = kept.find_last_not_of(U'-');
  std::u32string trimmed = kept.substr(start, end - start + 1);
  // The limit counts code points, not bytes, so no character is split; 48 ideographs still take
  // 144 bytes.
  if (trimmed.size() > 48) trimmed.resize(48);
  return core::text::encode_utf8(trimmed);
}

namespace {
// The length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t at, char32_t* out = nullptr) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(at);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  // The lead byte gives its payload bits and each following byte adds six: E4 B8 AD goes 0x4,
  // 0x138, 0x4E2D.
  char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(at + i) & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. It refuses
  // overlong forms, such as C0 AF, which decodes to 0x2F, below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (out) *out = c;
  return n;
}
}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_sequence(text, i, &c);
    // XML 1.0 does not allow these characters even when escaped, so each becomes U+FFFD. An
    // invalid byte advances by one only, so decoding can resume at the next byte.
    if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Unsuitable characters are percent-encoded byte by byte: "a:b" becomes "a%3Ab". Valid text beyond
// ASCII passes through, apart from the C1 controls.
std::string portable_name_part(std::string_view value) {
  // Handled whole, because the leading-dot rule below would encode only the first dot of "..".
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(value.size());
  char hex[4];
  auto encode = [&](unsigned char c) {
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  };
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = utf8_sequence(value, i);
    if (n == 0) {
      encode(static_cast<unsigned char>(value[i++]));
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(value[i]);
    bool bad = false;
    if (n == 1) {
      switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        case '#': case '^': case '[': case ']':
          bad = true;
          break;
        default:
          // Only a leading dot is encoded, so ".env" becomes "%2Eenv" and is not hidden on Unix
          // systems, while "a.b" stays as it is.
          bad = c < 0x20 || c == 0x7F || (c == '.' && i == 0);
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
      bad = true;  // C1 controls
    }
    if (bad) {
      for (std::size_t k = 0; k < n; ++k) encode(static_cast<unsigned char>(value[i + k]));
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  // Keeps the result from ever being empty.
  return out.empty() ? "%00" : out;
}

namespace {
// The name as macOS and Windows compare names: NFC, then case folded.
std::uint64_t name_key(std::string_view name) {
  // If ICU cannot normalise, the text is folded as it stands. Otherwise "é" as one code point and
  // as "e" plus an accent get the same key.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = normal;
  }
  text.foldCase();
  std::string folded;
  text.toUTF8String(folded);
  // Two different names with equal hashes count as the same name, which costs a suffix but never
  // lets a recorded name be handed out twice.
  return core::siphash13(folded);
}

// Device names Windows keeps for itself, with any extension: CON, PRN, AUX, NUL, COM0-9, LPT0-9.
bool windows_device_name(std::string_view name) {
  // Only the part before the first dot decides, so "NUL.tar.gz" is matched as "nul".
  std::string base = core::text::ascii_lower(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9')
    return true;
  // The superscript digits one, two and three count as well; each takes two bytes in UTF-8, hence
  // the length of 5.
  if (base.size() == 5 && (base.starts_with("com") || base.starts_with("lpt")) &&
      (base.substr(3) == "\xC2\xB9" || base.substr(3) == "\xC2\xB2" || base.substr(3) == "\xC2\xB3"))
    return true;
  return false;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte dropped; while it continues a character, the cut moves back. Two
  // three-byte characters with a limit of 4 are cut to 3 bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Applies to the whole name in bytes, extension included.
constexpr std::size_t kNameMax = 255;
}  // namespace

// Reports no error: a folder that cannot be opened gives an empty set, and a failure midway keeps
// the names read so far.
FolderNames FolderNames::of_existing(const fs::path& folder) {
  FolderNames names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.reserve(it->path().filename().string());
  return names;
}

void FolderNames::reserve(std::string_view name) { keys_.insert(name_key(name)); }

bool FolderNames::taken(std::string_view name) const { return keys_.contains(name_key(name)); }

namespace {
// Encoding the first byte is enough to break the match: "con" becomes "%63on".
std::string without_device_name(std::string_view stem_input) {
  std::string stem(stem_input);
  if (windows_device_name(stem)) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(stem[0]));
    stem = hex + stem.substr(1);
  }
  return stem;
}
}  // namespace

// Gives "a.md", then "a-2.md", then "a-3.md". The 12 bytes held back leave room for the hyphen and
// counter. The subtraction is unsigned, so the extension must not exceed 243 bytes.
std::string FolderNames::claim_numbered(std::string_view stem_input, std::string_view extension) {
  const std::string stem(cut_bytes(without_device_name(stem_input), kNameMax - extension.size() - 12));
  for (unsigned n = 1;; ++n) {
    std::string name = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(extension);
    if (keys_.insert(name_key(name)).second) return name;
  }
}

std::string FolderNames::claim(std::string_view stem_input, std::string_view extension, std::string_view identity) {
  const std::string stem = without_device_name(stem_input);
  std::string name = stem + std::string(extension);
  // The length is tested first, so a name that is too long is not recorded as taken.
  if (name.size() <= kNameMax && keys_.insert(name_key(name)).second) return name;

  char tag[24];
  // The low 32 bits always print as eight hex digits, so items sharing a stem are normally told
  // apart by identity rather than by a counter.
  std::snprintf(tag, sizeof tag, "~%08llx",
                static_cast<unsigned long long>(core::siphash13(identity) & 0xFFFFFFFFull));
  // Room for the tag, a counter and the extension within the limit.
  const std::string base = std::string(cut_bytes(stem, kNameMax - extension.size() - sizeof tag - 8)) + tag;
  // The counter is needed only when the tagged name is taken too, for instance when the same stem,
  // extension and identity are claimed a third time.
  for (unsigned n = 1;; ++n) {
    name = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(extension);
    if (keys_.insert(name_key(name)).second) return name;
  }
}

}  // namespace vessa::desktop_shell
