/*
 * Adds links to text that is already escaped, and builds float captions. link_references runs
 * three passes in turn: bracketed citations, figure mentions, table mentions, each over the
 * previous result. A number becomes a link only if the Emitter's maps know it; otherwise it stays
 * text. Web addresses are handled apart, by link_urls.
 */
#include "paper_engine/emit/floats.hpp"

#include "core/text.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/regex.hpp"

namespace vessa::paper_engine::emit {
namespace {

constexpr std::size_t kLinkTextLimit = 20000;
// The largest allowed difference between the ends of a range: 1–41 can be linked, 1–42 stays text.
constexpr std::uint32_t kMaxCitationRange = 40;

const Regex& citation_re() {
  static const Regex re(R"(\[(\d{1,4}(?:\s*[,;–-]\s*\d{1,4})*)\])");
  return re;
}
const Regex& figure_mention_re() {
  // lead and tail are part of the match, so a replacement has to write them back. lead keeps the
  // "fig" in "config 3" from matching.
  static const Regex re(
      R"((?P<lead>^|[^A-Za-z])(?P<word>[Ff]ig(?:ure)?s?\.?)(?P<space>\s*)(?P<number>\d{1,3}[a-z]?|[IVXLCivxlc]{1,8})(?P<tail>[^A-Za-z0-9]|$))");
  return re;
}
const Regex& table_mention_re() {
  static const Regex re(
      R"((?P<lead>^|[^A-Za-z])(?P<word>[Tt]ables?)(?P<space>\s+)(?P<number>\d{1,3}[a-z]?|[IVXLCivxlc]{1,8})(?P<tail>[^A-Za-z0-9]|$))");
  return re;
}
const Regex& bare_url_re() {
  static const Regex re(R"(https?://[^\s<>"']+)");
  return re;
}

std::string group_text(const Match& m, std::string_view name) {
  auto g = m.named(name);
  return g ? std::string(*g) : std::string();
}

// Unsigned 32-bit decimal: one optional "+", digits only, no overflow.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  auto v = core::text::parse_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

namespace floats {

std::string caption_tag(std::string_view tag_class, std::string_view label, std::string_view caption) {
  // Without a caption the label is left out too.
  if (caption.empty()) return "";
  return "<figcaption class=\"ltx_caption\"><span class=\"ltx_tag " + std::string(tag_class) + "\">" +
         std::string(label) + ": </span>" + text::escape(caption) + "</figcaption>\n";
}

// Run this once, on text without links: an address inside an href would match again.
std::string link_urls(std::string_view escaped) {
  return bare_url_re().replace_all(escaped, [](const Match& m) {
    std::string address(*m.group(0));
    std::string tail;
    // Characters come off the back and go in at the front of tail, so an ending ".;" keeps its
    // order after the link.
    while (!address.empty() && (address.back() == '.' || address.back() == ',' || address.back() == ';')) {
      tail.insert(tail.begin(), address.back());
      address.pop_back();
    }
    return "<a href=\"" + address + "\">" + address + "</a>" + tail;
  });
}

}  // namespace floats

std::string Emitter::link_references(const std::string& escaped) {
  // Longer text is returned whole and unlinked; the limit is in bytes.
  if (escaped.size() > kLinkTextLimit) return escaped;
  std::string out = escaped;
  if (!bib_keys_.empty()) {
    out = citation_re().replace_all(out, [this](const Match& m) {
      std::string inner(*m.group(1));
      bool linked = false;
      std::vector<std::string> pieces;
      std::size_t from = 0;
      // i runs one past the end so that the last piece, which has no separator after it, is
      // handled too.
      for (std::size_t i = 0; i <= inner.size(); ++i) {
        if (i == inner.size() || inner[i] == ',' || inner[i] == ';') {
          pieces.push_back(citation_html(std::string_view(inner).substr(from, i - from), linked));
          from = i + 1;
        }
      }
      // With no known number the bracket stays exactly as written. Otherwise it is rebuilt with ",
      // " between pieces, so "[3;5]" reads "[3, 5]".
      if (!linked) return std::string(*m.group(0));
      std::string joined = "[";
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += pieces[i];
      }
      return joined + "]";
    });
  }
  out = link_assets(out, true);
  return link_assets(out, false);
}

std::string Emitter::link_assets(const std::string& escaped, bool figures) {
  const Regex& re = figures ? figure_mention_re() : table_mention_re();
  const auto& ids = figures ? figure_ids_ : table_ids_;
  return re.replace_all(escaped, [&ids](const Match& m) {
    std::string number = group_text(m, "number");
    // The normalised number serves only for the lookup; the link shows the number as written. The
    // ids come from the layout, made before rendering, so a mention can link to a later float.
    if (auto key = text::normalize_asset_number(number)) {
      auto found = ids.find(*key);
      if (found != ids.end()) {
        return group_text(m, "lead") + "<a class=\"ltx_ref\" href=\"#" + found->second + "\">" + group_text(m, "word") +
               group_text(m, "space") + number + "</a>" + group_text(m, "tail");
      }
    }
    return std::string(*m.group(0));
  });
}

std::string Emitter::citation_html(std::string_view piece, bool& linked) {
  std::size_t en = piece.find("\u2013");
  std::size_t hy = piece.find('-');
  if (en != std::string_view::npos || hy != std::string_view::npos) {
    // npos is the largest value, so min picks whichever dash was found, or the earlier of two. The
    // en dash takes three bytes in UTF-8, the hyphen one.
    std::size_t at = std::min(en, hy);
    std::size_t width = at == en ? 3 : 1;
    auto left = read_u32(core::text::trim(piece.substr(0, at)));
    auto right = read_u32(core::text::trim(piece.substr(at + width)));
    // Only the ends become links: "5–7" links 5 and 7 and leaves 6 unmentioned. A reversed range
    // such as "7–5" stays text.
    if (left && right && *left < *right && *right - *left <= kMaxCitationRange) {
      std::string dash = en != std::string_view::npos ? "\u2013" : "-";
      std::string a = bib_link(*left, linked);
      return a + dash + bib_link(*right, linked);
    }
    return std::string(core::text::trim(piece));
  }
  std::string_view trimmed = core::text::trim(piece);
  if (auto n = read_u32(trimmed)) return bib_link(*n, linked);
  return std::string(trimmed);
}

std::string Emitter::bib_link(std::uint32_t number, bool& linked) {
  std::string key = std::to_string(number);
  auto found = bib_keys_.find(key);
  if (found == bib_keys_.end()) return key;
  // linked is set here and not cleared for unknown numbers, so one known number is enough to have
  // the whole bracket rebuilt.
  linked = true;
  return "<a class=\"ltx_ref\" href=\"#" + found->second + "\">" + key + "</a>";
}

}  // namespace vessa::paper_engine::emit
