/*
 * Reads a feed body, RSS, RDF or Atom, into a list of items. read_feed converts the bytes to
 * UTF-8, mends them, parses them with libxml2 and chooses read_rss_item or read_atom_entry by the
 * root element. Those two try several elements for each field in a fixed order of preference and
 * pass the results to finish_item, which drops an item without a link. Text travels as TypedText,
 * which remembers whether it is HTML, until plain or snippet renders it. The node pointers handed
 * around belong to the document read_feed owns; the items hold their own strings and outlive it.
 */
#include "scheduler/feed_reader.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "scheduler/feed_charset.hpp"
#include "scheduler/feed_dates.hpp"

namespace vessa::scheduler {
namespace {

// Counted in bytes, not characters, and without the ellipsis that truncate_snippet adds.
constexpr std::size_t kSnippetBytes = 300;
// A snippet is read from this much of its HTML first; only a shorter text reads the whole.
constexpr std::size_t kSnippetSourceBytes = 16 * 1024;

constexpr std::string_view kAtom10 = "http://www.w3.org/2005/Atom";
constexpr std::string_view kAtom03 = "http://purl.org/atom/ns#";
constexpr std::string_view kRss10 = "http://purl.org/rss/1.0/";
constexpr std::string_view kRss090 = "http://my.netscape.com/rdf/simple/0.9/";
constexpr std::string_view kRss2Userland = "http://backend.userland.com/rss2";
constexpr std::string_view kRss2Harvard = "http://blogs.law.harvard.edu/tech/rss";
constexpr std::string_view kDc = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kDcterms = "http://purl.org/dc/terms/";
constexpr std::string_view kContent = "http://purl.org/rss/1.0/modules/content/";
constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kItunes = "http://www.itunes.com/dtds/podcast-1.0.dtd";

// Vocabularies an element may belong to. `AtomDoc` also takes unqualified names, as in an Atom
// document written without its namespace; inside RSS only a declared Atom namespace counts.
enum class Vocab { Rss, Atom, AtomDoc, Dc, Dcterms, Content, Rdf, Itunes };

// The view borrows libxml2's memory and lives only as long as the node or buffer behind it; a null
// pointer becomes an empty view.
std::string_view sv(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Element lookups go by namespace address, not by prefix, as a feed may bind any prefix to a
// vocabulary. A null node is simply no match.
bool is_element(const xmlNode* n, Vocab vocab, std::string_view local) {
  if (n == nullptr || n->type != XML_ELEMENT_NODE) return false;
  const std::string_view name = sv(n->name);
  const std::string_view href = n->ns ? sv(n->ns->href) : std::string_view();
  // An undeclared prefix ("<dc:creator>" without xmlns:dc) stays part of the element's name.
  auto prefixed = [&](std::string_view prefix) {
    // For "dc:creator" the lengths are 2 + 1 + 7 = 10. The length test comes first, so the index
    // of the colon is within the name.
    return n->ns == nullptr && name.size() == prefix.size() + 1 + local.size() && name.starts_with(prefix) &&
           name[prefix.size()] == ':' && name.ends_with(local);
  };
  switch (vocab) {
    case Vocab::Rss:
      // An element of the same name in another namespace, such as an itunes title, must not pass
      // for the RSS one.
      return name == local &&
             (n->ns == nullptr || href == kRss10 || href == kRss090 || href == kRss2Userland || href == kRss2Harvard);
    case Vocab::Atom: return (name == local && (href == kAtom10 || href == kAtom03)) || prefixed("atom");
    case Vocab::AtomDoc: return name == local && (n->ns == nullptr || href == kAtom10 || href == kAtom03);
    case Vocab::Dc: return (name == local && href == kDc) || prefixed("dc");
    case Vocab::Dcterms: return (name == local && href == kDcterms) || prefixed("dcterms");
    case Vocab::Content: return (name == local && href == kContent) || prefixed("content");
    case Vocab::Rdf: return (name == local && href == kRdf) || prefixed("rdf");
    case Vocab::Itunes: return (name == local && href == kItunes) || prefixed("itunes");
  }
  return false;
}

std::string attribute(const xmlNode* n, const char* name) {
  // xmlGetProp returns a copy that the caller must release with xmlFree. An absent attribute and
  // an empty one both come back as "".
  xmlChar* value = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string out(sv(value));
  xmlFree(value);
  return out;
}

std::string ns_attribute(const xmlNode* n, const char* name, std::string_view ns) {
  // libxml2 reads the namespace as a C string, so the view must end in a NUL; the constants above
  // do, being views of whole literals.
  xmlChar* value = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(ns.data()));
  if (value == nullptr) return {};
  std::string out(sv(value));
  xmlFree(value);
  return out;
}

// The character data inside the element (entity references that the document declares itself are
// left out: expanding them is how entity bombs work).
void append_text(const xmlNode* n, std::string& out) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out.append(sv(c->content));
    else if (c->type == XML_ELEMENT_NODE) append_text(c, out);
  }
}

// A null node gives "", so the result of first_child can be passed in unchecked.
std::string text_of(const xmlNode* n) {
  std::string out;
  if (n) append_text(n, out);
  return out;
}

void append_markup(xmlDoc* doc, const xmlNode* node, std::string& out) {
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer) return;
  // Level 0 and format 0 write the element without indentation, so no white space is added. If the
  // dump fails, nothing is appended.
  if (xmlNodeDump(buffer.get(), doc, const_cast<xmlNode*>(node), 0, 0) >= 0) out.append(sv(xmlBufferContent(buffer.get())));
}

// The element's content as HTML source. Escaped HTML (the usual RSS form) is its text as it stands;
// elements inside (XHTML written straight in) are written out as markup. With `text_is_text` (Atom's
// xhtml type) the text between elements is character data and is escaped.
std::string markup_of(xmlDoc* doc, const xmlNode* n, bool text_is_text) {
  std::string out;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      // The parser has already undone one layer of escaping, so an escaped bold tag is a real tag
      // in this text and must go out unchanged.
      if (!text_is_text) {
        out.append(sv(c->content));
      } else {
        // Here a "<" is a character the reader should see; without escaping it again, the HTML
        // parser would take "a <b" for the start of a tag.
        for (char ch : sv(c->content)) {
          if (ch == '<') out += "&lt;";
          else if (ch == '&') out += "&amp;";
          else if (ch == '>') out += "&gt;";
          else out += ch;
        }
      }
    } else if (c->type == XML_ELEMENT_NODE) {
      append_markup(doc, c, out);
    }
  }
  return out;
}

// Runs of Unicode white space become one space; none at either end.
std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A space is only remembered here and written before the next visible character. That keeps
  // trailing blanks out, and the test on out keeps leading ones out: " a \n b " becomes "a b".
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool white = false;
    if (byte < 0x80) {
      white = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      // Only the multi-byte characters need decoding (U+0085, U+00A0, U+2000… are white space too).
      length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      // A character cut off at the end of the text claims more bytes than are left, so its length
      // is clipped.
      length = std::min(length, text.size() - i);
      auto chars = core::text::decode_utf8(text.substr(i, length));
      white = chars.size() == 1 && core::text::is_white_space(chars[0]);
    }
    if (white) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// A tag ("<b>", "</p>") or an entity reference: RSS titles carry HTML more often than the format says.
bool looks_like_html(std::string_view s) {
  // "a < b" is no tag, as a blank follows the sign, and "AT&T" is no reference, as no semicolon
  // ends it; "R&amp;D" is one. Stopping one short of the end lets the code look at s[i + 1].
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '<') {
      std::size_t j = i + 1;
      if (s[j] == '/') ++j;
      if (j < s.size() && is_alpha(s[j]) && s.find('>', j) != std::string_view::npos) return true;
    } else if (s[i] == '&') {
      std::size_t j = i + 1;
      if (j < s.size() && s[j] == '#') ++j;
      std::size_t start = j;
      while (j < s.size() && is_alnum(s[j])) ++j;
      if (j > start && j < s.size() && s[j] == ';') return true;
    }
  }
  return false;
}

// Elements whose content is no text to read, and elements that stand apart from their neighbours.
bool is_unread(std::string_view name) {
  // The names are lower case, so the caller must fold the element name first. With "title" and
  // "head" listed, the title of a full HTML page stays out of the text.
  static constexpr std::string_view kNames[] = {"script", "style",  "noscript", "template", "head", "title",
                                                "iframe", "object", "embed",    "svg",      "math", "select"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}
bool is_separate(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "p",      "div",     "br",     "li",      "ul",   "ol",     "h1",      "h2",         "h3",      "h4",
      "h5",     "h6",      "blockquote", "pre", "table", "tr",   "td",      "th",         "hr",      "dl",
      "dt",     "dd",      "section", "article", "header", "footer", "nav", "aside",      "main",    "figure",
      "figcaption", "address", "caption"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

void append_html_text(const xmlNode* n, std::string& out, std::size_t limit) {
  // The limit is checked between nodes, so a single long text node may overshoot it.
  for (const xmlNode* c = n->children; c != nullptr && out.size() < limit; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      out.append(sv(c->content));
    } else if (c->type == XML_ELEMENT_NODE) {
      const std::string name = core::text::ascii_lower(sv(c->name));
      if (is_unread(name)) continue;
      const bool separate = is_separate(name);
      // Without these blanks "<p>one</p><p>two</p>" would read "onetwo". Inline elements get none,
      // so "wo<b>rd</b>" stays one word; collapse_space later folds the surplus.
      if (separate) out += ' ';
      append_html_text(c, out, limit);
      if (separate) out += ' ';
    }
  }
}

// HTML through libxml2's HTML parser (tag soup recovered, entities decoded, no network), read back as
// text without scripts, styles or attributes; at most about `limit` bytes of it.
std::string rendered_plain(std::string_view html, std::size_t limit = SIZE_MAX) {
  // htmlReadMemory takes its length as an int, so longer input is cut to what the cast below can
  // hold.
  if (html.size() > static_cast<std::size_t>(INT_MAX)) html = html.substr(0, INT_MAX);
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                      HTML_PARSE_COMPACT | HTML_PARSE_NOIMPLIED;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options), xmlFreeDoc);
  if (!doc) return {};
  std::string text;
  // libxml2 lays out a document's leading fields like a node's, children included, so the walk can
  // start at the document. It has to: a fragment may have several nodes at the top.
  append_html_text(reinterpret_cast<const xmlNode*>(doc.get()), text, limit);
  return collapse_space(text);
}

std::string snippet_from_html(std::string_view html) {
  // With neither sign there is no tag and no entity, so the HTML parser is not needed.
  if (html.find_first_of("<&") == std::string_view::npos) return truncate_snippet(collapse_space(html));
  if (html.size() > kSnippetSourceBytes) {
    // A cut inside a character is moved back: bytes of the form 10xxxxxx continue a character, so
    // cut goes down until it stands on a first byte.
    std::size_t cut = kSnippetSourceBytes;
    while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
    std::string text = rendered_plain(html.substr(0, cut), kSnippetSourceBytes);
    // More than kSnippetBytes of text from the beginning means the rest cannot change the snippet.
    // Less may only mean that the beginning is mostly markup or scripts, so the whole is read
    // below.
    if (text.size() > kSnippetBytes) return truncate_snippet(text);
  }
  return truncate_snippet(rendered_plain(html, kSnippetSourceBytes));
}

// A text construct: plain text, or HTML source to be made plain.
struct TypedText {
  // With html set, this is source still to be parsed; otherwise its "<" and "&" are literal
  // characters.
  std::string text;
  bool html = false;
};

// Atom 1.0 (type text, html, xhtml or a media type) and Atom 0.3 (a media type and mode escaped,
// xml or base64).
TypedText atom_text(xmlDoc* doc, const xmlNode* n) {
  if (n == nullptr) return {};
  std::string type = core::text::ascii_lower(core::text::trim(attribute(n, "type")));
  std::string mode = core::text::ascii_lower(core::text::trim(attribute(n, "mode")));
  if (mode == "base64") {
    auto decoded = core::base64_decode(collapse_space(text_of(n)));
    // The later steps expect UTF-8, so decoded bytes that are not, such as an image, count as no
    // text.
    if (!decoded || !core::text::is_valid_utf8(*decoded)) return {};
    const bool html = type == "html" || type == "text/html" || type.ends_with("xhtml+xml");
    return {*decoded, html};
  }
  if (type == "xhtml" || type == "application/xhtml+xml") {
    // The content is one xhtml div; its children are the text.
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
      // The div itself is left out and only its contents are taken; text inside it is escaped
      // again, as the third argument says.
      if (c->type == XML_ELEMENT_NODE && sv(c->name) == "div") return {markup_of(doc, c, true), true};
    }
    // Without a div, the element's own content is taken in the same way.
    return {markup_of(doc, n, true), true};
  }
  // Escaped HTML is the text as it stands, hence false here where the xhtml case passes true.
  if (type == "html" || type == "text/html" || mode == "escaped") return {markup_of(doc, n, false), true};
  if (type.empty() || type == "text" || type.starts_with("text/")) {
    // Plain text; elements inside (a misdeclared type) still hold markup.
    for (const xmlNode* c = n->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE) return {markup_of(doc, n, true), true};
    // Not marked as HTML, so a title about the "<b>" tag keeps those three characters instead of
    // losing them as markup.
    return {text_of(n), false};
  }
  return {};  // images, other media: no text
}

// Renders at full length, for titles and authors; snippet below is the one that cuts.
std::string plain(const TypedText& t) { return t.html ? html_to_plain_text(t.text) : collapse_space(t.text); }

std::string snippet(const TypedText& t) {
  // HTML goes to snippet_from_html rather than through plain, so that a long article is not
  // rendered whole for a few hundred bytes.
  return t.html ? snippet_from_html(t.text) : truncate_snippet(collapse_space(t.text));
}

// RSS text without a declared type: HTML when it looks like it.
TypedText rss_text(xmlDoc* doc, const xmlNode* n, bool always_html) {
  // A null node gives empty text, so callers can go through a list of optional elements.
  // always_html skips the guess, which descriptions and encoded content need, as their text is
  // rendered as HTML in any case.
  if (n == nullptr) return {};
  std::string source = markup_of(doc, n, false);
  const bool html = always_html || looks_like_html(source);
  return {std::move(source), html};
}

// Percent-encodes what may not stand in an address as written (blanks, non-ASCII, quotes).
std::string escaped_reference(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    // "%" is not in the list, so an address that is already encoded is not encoded twice.
    if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' || ch == '`' ||
        ch == '{' || ch == '|' || ch == '}') {
      out += '%';
      // The byte's two halves index the digits: the UTF-8 bytes C3 A9 of "é" become "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// An absolute http or https address; anything else (javascript:, file:, data:, relative without a
// base) is no link.
std::string web_address(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  // Only the scheme is folded to lower case; host and path keep theirs, since a path may depend on
  // it.
  std::string scheme = core::text::ascii_lower(uri.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') return {};
  return scheme + ":" + std::string(rest);
}

// The reference resolved against the element's xml:base (and the document's own address).
std::string resolve_link(xmlDoc* doc, const xmlNode* at, std::string_view raw) {
  std::string ref(core::text::trim(raw));
  // A link written inside CDATA keeps its HTML escaping ("?a=1&amp;b=2").
  for (std::size_t pos; (pos = ref.find("&amp;")) != std::string::npos;) ref.replace(pos, 5, "&");
  // By the URI rules an empty reference resolves to the base itself, so without this test an item
  // with no link would get the address of the feed.
  if (ref.empty()) return {};
  ref = escaped_reference(ref);
  // The base comes from the nearest xml:base or the document's address, and may be null. Both this
  // string and the built one are allocated by libxml2 and freed here.
  xmlChar* base = xmlNodeGetBase(doc, const_cast<xmlNode*>(at));
  xmlChar* built = xmlBuildURI(reinterpret_cast<const xmlChar*>(ref.c_str()), base);
  if (base) xmlFree(base);
  if (built == nullptr) return {};
  // The scheme is checked after resolving, as a relative reference only gets one from the base.
  std::string out = web_address(sv(built));
  xmlFree(built);
  return out;
}

// First readable date of the item in this order; the first date text as it stands when none reads.
std::optional<std::string> item_date(const xmlNode* item, bool atom_doc) {
  // The order of the list wins over the order in the document: each source is looked for among all
  // children before the next one is tried. Dates of publication stand ahead of dates of change.
  struct Source {
    Vocab vocab;
    const char* name;
  };
  static constexpr Source kRssOrder[] = {{Vocab::Rss, "pubDate"},       {Vocab::Dc, "date"},
                                         {Vocab::Dcterms, "issued"},    {Vocab::Dcterms, "created"},
                                         {Vocab::Dcterms, "date"},      {Vocab::Atom, "published"},
                                         {Vocab::Dcterms, "modified"},  {Vocab::Atom, "updated"}};
  static constexpr Source kAtomOrder[] = {{Vocab::AtomDoc, "published"}, {Vocab::AtomDoc, "issued"},
                                          {Vocab::AtomDoc, "created"},   {Vocab::Dc, "date"},
                                          {Vocab::Dcterms, "issued"},    {Vocab::Dcterms, "created"},
                                          {Vocab::AtomDoc, "updated"},   {Vocab::AtomDoc, "modified"},
                                          {Vocab::Dcterms, "modified"}};
  std::optional<std::string> raw;
  // A generic lambda, because the two lists are arrays of different lengths and so of different
  // types.
  auto try_order = [&](const auto& order) -> std::optional<std::string> {
    for (const auto& source : order) {
      for (const xmlNode* c = item->children; c != nullptr; c = c->next) {
        if (!is_element(c, source.vocab, source.name)) continue;
        std::string text = collapse_space(text_of(c));
        if (text.empty()) continue;
        // Only a readable date ends the search, so an unreadable pubDate still gives way to a good
        // dc:date.
        if (auto when = parse_feed_date(text)) return core::format_timestamp_offset(*when);
        if (!raw) raw = text;
      }
    }
    return std::nullopt;
  };
  if (auto parsed = atom_doc ? try_order(kAtomOrder) : try_order(kRssOrder)) return parsed;
  return raw;
}

// Looks at direct children only. A null parent gives null, which lets calls be nested without a
// check in between.
const xmlNode* first_child(const xmlNode* n, Vocab vocab, std::string_view name) {
  for (const xmlNode* c = n ? n->children : nullptr; c != nullptr; c = c->next)
    if (is_element(c, vocab, name)) return c;
  return nullptr;
}

std::string person_name(const xmlNode* person, Vocab vocab) {
  if (person == nullptr) return {};
  std::string name = collapse_space(text_of(first_child(person, vocab, "name")));
  if (name.empty()) name = collapse_space(text_of(first_child(person, vocab, "email")));
  // Some feeds write the name straight into the author element, with no name or email inside, so
  // its whole text is the last choice.
  if (name.empty()) name = collapse_space(text_of(person));
  return name;
}

// Addresses already resolved, each empty when the item has none: the item's page, an attached
// file, and the first link with some other relation.
struct AtomLinks {
  std::string alternate, enclosure, other;
};

AtomLinks atom_links(xmlDoc* doc, const xmlNode* item, Vocab vocab) {
  AtomLinks links;
  std::string alternate_any;
  for (const xmlNode* c = item->children; c != nullptr; c = c->next) {
    if (!is_element(c, vocab, "link")) continue;
    std::string href = attribute(c, "href");
    if (href.empty() && vocab == Vocab::AtomDoc) href = text_of(c);  // a link written as text
    std::string url = resolve_link(doc, c, href);
    if (url.empty()) continue;
    std::string rel = core::text::ascii_lower(core::text::trim(attribute(c, "rel")));
    // 41 is the length of that prefix, so only the bare relation name is left to compare.
    if (rel.starts_with("http://www.iana.org/assignments/relation/")) rel = rel.substr(41);
    // A link without a relation is an alternate one by Atom's own default.
    if (rel.empty()) rel = "alternate";
    std::string type = core::text::ascii_lower(core::text::trim(attribute(c, "type")));
    if (rel == "alternate") {
      // An HTML page is preferred; the first alternate of whatever type is kept aside and used at
      // the end if no HTML one turned up.
      if (links.alternate.empty() && (type.empty() || type == "text/html" || type == "application/xhtml+xml"))
        links.alternate = url;
      if (alternate_any.empty()) alternate_any = url;
    } else if (rel == "enclosure") {
      if (links.enclosure.empty()) links.enclosure = url;
    } else if (links.other.empty()) {
      links.other = url;
    }
  }
  if (links.alternate.empty()) links.alternate = alternate_any;
  return links;
}

void finish_item(std::vector<ParsedFeedItem>& out, std::string title, std::string link, std::string snippet_text,
                 std::string author, std::optional<std::string> published, std::string key) {
  // An item must lead somewhere: with no usable link it is left out of the list without an error.
  if (link.empty()) return;
  ParsedFeedItem item;
  item.title = title.empty() ? "(untitled)" : std::move(title);
  // The key must be settled before the next line moves link away, or an item without an id would
  // get an emptied key.
  item.key = key.empty() ? link : std::move(key);
  item.link = std::move(link);
  item.snippet = std::move(snippet_text);
  item.author = std::move(author);
  item.published_at = std::move(published);
  out.push_back(std::move(item));
}

void read_rss_item(xmlDoc* doc, const xmlNode* item, std::vector<ParsedFeedItem>& out) {
  const xmlNode* title = first_child(item, Vocab::Rss, "title");
  // The link is looked for in this order, each step only while it is still empty: the link
  // element, Atom's alternate, the guid, rdf:about, an enclosure, Atom's enclosure.
  std::string link = resolve_link(doc, item, text_of(first_child(item, Vocab::Rss, "link")));
  AtomLinks atom = atom_links(doc, item, Vocab::Atom);
  if (link.empty()) link = atom.alternate;
  const xmlNode* guid = first_child(item, Vocab::Rss, "guid");
  std::string key = collapse_space(text_of(guid));
  // RSS takes a guid for an address unless isPermaLink says "false", so a missing attribute counts
  // as true.
  if (link.empty() && guid && core::text::ascii_lower(core::text::trim(attribute(guid, "isPermaLink"))) != "false")
    link = resolve_link(doc, guid, key);
  // RSS 1.0 items have no guid and name themselves by this attribute, which therefore serves as
  // both link and key.
  const std::string about = ns_attribute(item, "about", kRdf);
  if (link.empty()) link = resolve_link(doc, item, about);
  if (key.empty()) key = collapse_space(about);
  if (link.empty()) {
    for (const xmlNode* c = item->children; c != nullptr && link.empty(); c = c->next)
      if (is_element(c, Vocab::Rss, "enclosure")) link = resolve_link(doc, c, attribute(c, "url"));
  }
  if (link.empty()) link = atom.enclosure;

  std::string text_snippet;
  // The first source that yields visible text wins, not the first one present: a description
  // holding only an image renders to nothing, and the loop moves on.
  for (const xmlNode* source : {first_child(item, Vocab::Rss, "description"), first_child(item, Vocab::Content, "encoded"),
                                first_child(item, Vocab::Atom, "summary"), first_child(item, Vocab::Atom, "content")}) {
    if (source == nullptr) continue;
    // The loop variable no longer tells which vocabulary the node came from, so it is tested
    // again: Atom elements declare their type, the RSS ones do not.
    const bool atom_source = !is_element(source, Vocab::Rss, "description") && !is_element(source, Vocab::Content, "encoded");
    text_snippet = snippet(atom_source ? atom_text(doc, source) : rss_text(doc, source, true));
    if (!text_snippet.empty()) break;
  }
  if (text_snippet.empty()) text_snippet = truncate_snippet(collapse_space(text_of(first_child(item, Vocab::Itunes, "summary"))));

  std::string author;
  for (const xmlNode* source : {first_child(item, Vocab::Dc, "creator"), first_child(item, Vocab::Rss, "author"),
                                first_child(item, Vocab::Itunes, "author")}) {
    // A missing element gives an empty author here and the next is tried. These go through the
    // HTML guess, as names are also found with entities in them.
    author = plain(rss_text(doc, source, false));
    if (!author.empty()) break;
  }
  if (author.empty()) author = person_name(first_child(item, Vocab::Atom, "author"), Vocab::Atom);
  finish_item(out, plain(rss_text(doc, title, false)), std::move(link), std::move(text_snippet), std::move(author),
              item_date(item, false), std::move(key));
}

void read_atom_entry(xmlDoc* doc, const xmlNode* entry, const std::string& feed_author, std::vector<ParsedFeedItem>& out) {
  constexpr Vocab v = Vocab::AtomDoc;
  AtomLinks links = atom_links(doc, entry, v);
  const std::string id = collapse_space(text_of(first_child(entry, v, "id")));
  std::string link = links.alternate;
  if (link.empty()) link = links.enclosure;
  // An id may itself be a web address. One with a "tag:" or "urn:" scheme comes back empty from
  // resolve_link, and the last choice is a link of some other relation.
  if (link.empty()) link = resolve_link(doc, entry, id);
  if (link.empty()) link = links.other;

  std::string text_snippet = snippet(atom_text(doc, first_child(entry, v, "summary")));
  // The content is rendered only when the summary gives no text, as it is usually the longer of
  // the two.
  if (text_snippet.empty()) text_snippet = snippet(atom_text(doc, first_child(entry, v, "content")));

  // An entry without an author takes its source's, then the feed's.
  std::string author = person_name(first_child(entry, v, "author"), v);
  if (author.empty()) author = person_name(first_child(first_child(entry, v, "source"), v, "author"), v);
  if (author.empty()) author = collapse_space(text_of(first_child(entry, Vocab::Dc, "creator")));
  if (author.empty()) author = feed_author;
  finish_item(out, plain(atom_text(doc, first_child(entry, v, "title"))), std::move(link), std::move(text_snippet),
              std::move(author), item_date(entry, true), id);
}

// Searches the whole tree because the formats differ: RSS 2.0 keeps items inside the channel, RSS
// 1.0 beside it. It does not look inside an item, and the items come out in document order.
void collect_rss_items(const xmlNode* n, std::vector<const xmlNode*>& out) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (is_element(c, Vocab::Rss, "item")) out.push_back(c);
    else collect_rss_items(c, out);
  }
}

// What the XML parser cannot take but real feeds contain, mended before it reads them: HTML entity
// names (without the DTD that RSS 0.91 named) become character references, a bare "&" becomes
// "&amp;", and characters XML forbids are dropped. CDATA sections, comments and processing
// instructions stay as they are.
std::string mended_xml(std::string_view text) {
  // Works on UTF-8 in one pass. Each turn of the loop must move i forward, either through
  // copy_through or by hand.
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  const std::size_t n = text.size();
  std::size_t i = 0;
  // A section that is never closed is copied up to the end of the text.
  auto copy_through = [&](std::string_view close) {
    std::size_t end = text.find(close, i);
    end = end == std::string_view::npos ? n : end + close.size();
    out.append(text.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    // Runs of ordinary characters go across whole.
    std::size_t plain_end = i;
    while (plain_end < n) {
      const auto u = static_cast<unsigned char>(text[plain_end]);
      // 0xEF stops the run because it is the first byte of U+FFFE and U+FFFF, which are dropped
      // further down.
      if (u == '<' || u == '&' || u == 0xEF || (u < 0x20 && u != '\t' && u != '\n' && u != '\r')) break;
      ++plain_end;
    }
    if (plain_end > i) {
      out.append(text.substr(i, plain_end - i));
      i = plain_end;
      if (i == n) break;
    }
    const char c = text[i];
    if (c == '<') {
      // An "&" inside CDATA is literal, so mending it would put "&amp;" in front of the reader. An
      // ordinary tag sends only its "<" across, which lets the addresses in its attributes be
      // mended too: "?a=1&b=2" becomes "?a=1&amp;b=2".
      if (text.compare(i, 9, "<![CDATA[") == 0) copy_through("]]>");
      else if (text.compare(i, 4, "<!--") == 0) copy_through("-->");
      else if (text.compare(i, 2, "<?") == 0) copy_through("?>");
      else out += c, ++i;
      continue;
    }
    if (c == '&') {
      std::size_t j = i + 1;
      if (j < n && text[j] == '#') {
        ++j;
        const bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
        if (hex) ++j;
        const std::size_t start = j;
        while (j < n && (hex ? std::isxdigit(static_cast<unsigned char>(text[j])) != 0 : is_digit(text[j]))) ++j;
        // A complete numeric reference passes unchanged. Without digits or a semicolon, as in
        // "&#;", it falls through and its "&" is escaped.
        if (j > start && j < n && text[j] == ';') {
          out.append(text.substr(i, j + 1 - i));
          i = j + 1;
          continue;
        }
      } else {
        const std::size_t start = j;
        while (j < n && is_alnum(text[j])) ++j;
        if (j > start && j < n && text[j] == ';' && is_alpha(text[start])) {
          const std::string name(text.substr(start, j - start));
          const bool xml_own = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
          // "&eacute;" becomes "&#233;", which needs no DTD. The five names XML defines itself are
          // left for the parser.
          const htmlEntityDesc* entity = xml_own ? nullptr : htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
          if (entity != nullptr) out += "&#" + std::to_string(entity->value) + ";";
          else out.append(text.substr(i, j + 1 - i));  // ours, or one the document declares
          i = j + 1;
          continue;
        }
      }
      // Only the "&" is consumed; what follows is handled as ordinary text in the next turn, so
      // "AT&T" becomes "AT&amp;T".
      out += "&amp;";
      ++i;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    // U+FFFE and U+FFFF are no XML characters either.
    if (u == 0xEF && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      i += 3;
      continue;
    }
    // A character that merely begins with 0xEF is kept: its first byte goes across here, the
    // others with the next plain run.
    out += c;
    ++i;
  }
  return out;
}

// Only chooses the wording of the error once no feed root was found, so a real feed served as
// text/html is still read. Looking at the first 1024 bytes is enough for that.
bool looks_like_html_page(std::string_view body, std::string_view content_type) {
  if (core::text::ascii_lower(content_type).starts_with("text/html")) return true;
  std::string head = core::text::ascii_lower(body.substr(0, 1024));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

std::string html_to_plain_text(std::string_view html) {
  if (html.find_first_of("<&") == std::string_view::npos) return collapse_space(html);
  return rendered_plain(html);
}

std::string truncate_snippet(std::string_view text) {
  if (text.size() <= kSnippetBytes) return std::string(text);
  // If a two-byte character fills bytes 299 and 300, cut steps back from 300 to 299 and the
  // character is dropped whole. The ellipsis adds three bytes, so a result may reach 303.
  std::size_t cut = kSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

core::Result<std::vector<ParsedFeedItem>> read_feed(std::string_view body, const FeedSource& source) {
  if (core::text::is_blank(body)) return core::fail("not a feed: the answer is empty");
  // These two bytes open every gzip stream. Caught here, they give a clear message; further on
  // they would be decoded as if they were text.
  if (body.starts_with("\x1F\x8B")) return core::fail("not a feed: the body is gzip-compressed data the server did not declare");
  // The conversion must come first, as mended_xml looks for UTF-8 byte sequences.
  const std::string text = mended_xml(feed_text_as_utf8(body, content_type_charset(source.content_type)));
  // Measured after mending, which can lengthen the text, and needed because xmlReadMemory takes an
  // int.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return core::fail("not a feed: the body is too large");

  // libxml2 wants its set-up done once before threads use it; call_once holds back concurrent
  // first calls until it is finished.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  // No network, no external entities or DTDs (neither XML_PARSE_NOENT nor XML_PARSE_DTDLOAD), the
  // charset already settled above.
  const int options = XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC | XML_PARSE_COMPACT;
  // The address given here becomes the document's base, against which resolve_link completes
  // relative links.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(text.data(), static_cast<int>(text.size()),
                                                     source.url.empty() ? nullptr : source.url.c_str(), "UTF-8", options));
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  const std::string_view root_name = root ? sv(root->name) : std::string_view();
  // An rss root is taken in whatever case or namespace it is written; a bare channel and an RDF
  // root count as well.
  const bool rss = root && (core::text::ascii_lower(root_name) == "rss" || is_element(root, Vocab::Rss, "channel") ||
                            is_element(root, Vocab::Rdf, "RDF"));
  const bool atom = root && (is_element(root, Vocab::AtomDoc, "feed") || is_element(root, Vocab::Atom, "feed"));
  const bool atom_entry = root && is_element(root, Vocab::AtomDoc, "entry");
  if (!rss && !atom && !atom_entry) {
    if (looks_like_html_page(text, source.content_type)) return core::fail("not a feed: the server answered with an HTML page");
    return core::fail("not a feed: no RSS, RDF or Atom document in the answer");
  }

  std::vector<ParsedFeedItem> items;
  if (rss) {
    // The nodes are borrowed from doc, so they must be read before it goes out of scope.
    std::vector<const xmlNode*> nodes;
    collect_rss_items(root, nodes);
    for (const xmlNode* item : nodes) read_rss_item(doc.get(), item, items);
  } else if (atom_entry) {
    read_atom_entry(doc.get(), root, {}, items);
  } else {
    // Worked out once and passed to each entry as the last choice for its author.
    const std::string feed_author = person_name(first_child(root, Vocab::AtomDoc, "author"), Vocab::AtomDoc);
    for (const xmlNode* c = root->children; c != nullptr; c = c->next)
      if (is_element(c, Vocab::AtomDoc, "entry")) read_atom_entry(doc.get(), c, feed_author, items);
  }
  // A feed without usable items is a success with an empty list, not a failure.
  return items;
}

std::vector<ParsedFeedItem> extract_feed_items(std::string_view body) {
  // The reason for a failure is dropped here, so a body that is no feed and a feed without items
  // give the same empty list.
  auto items = read_feed(body);
  return items ? std::move(*items) : std::vector<ParsedFeedItem>{};
}

}  // namespace vessa::scheduler
