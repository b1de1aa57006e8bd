/*
 * Turns an HTML string into wrapped plain text with Markdown marks. Gumbo parses the page into a
 * tree and Renderer walks it: block() handles structure, inline_node() gathers running text in
 * inline_, and each hands over to the other when it meets the other's kind of element. flush()
 * turns the gathered text into wrapped lines, and emit_line() writes them to out_ behind the
 * current quote and list prefixes. Text gathered before a structural change must be flushed first,
 * or it would come out under the wrong prefix or after the new block. finish() comes last and
 * writes what is left.
 */
#include "extension_bridge/html_markdown.hpp"

#include <vector>

#include "core/html_text.hpp"
#include "core/text.hpp"

namespace vessa::extension_bridge {
namespace {

// Inside an image reference, spaces are held as this byte so wrapping never splits the reference
// (a reference broken across lines is no longer found by the image step).
constexpr char kGlue = '\x01';

// Matches ASCII white space only. A UTF-8 non-breaking space is not matched, so it is kept and
// never becomes a place to wrap.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Turns each run of white space into one space but keeps one at either end: in "a <b>b</b> c" the
// spaces beside the tag belong to the outer text nodes and would otherwise be lost. Newlines
// become spaces too, so a newline in inline_ comes from a <br>.
std::string collapse(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    // A glue byte in the page's own text is dropped, as unglue() would later turn it into a space.
    if (c == kGlue) continue;
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

std::string attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element.attributes, name);
  // A missing attribute and an empty one both give an empty string; callers don't tell them apart.
  return attr ? std::string(attr->value) : std::string();
}

// Elements dropped with everything inside them, including the text within a form or button. Both
// block() and inline_node() ask this before anything else about an element.
bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_SVG:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON: case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}

// Decides which of the two walkers handles an element: block() passes tags not listed here to
// inline_node(), which passes the listed ones back. TD and TH are left out because the TR case
// reads its cells directly.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_ASIDE: case GUMBO_TAG_NAV: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_HR: case GUMBO_TAG_TABLE: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY: case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    // Zero means no heading, which block() relies on when it uses the level as a condition.
    default: return 0;
  }
}

// The text of a <pre> subtree as written, line breaks for <br>; without recursion, since its depth is
// the page's.
std::string raw_text(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> todo{root};
  while (!todo.empty()) {
    const GumboNode* node = todo.back();
    todo.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      out += node->v.text.text;
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    if (node->v.element.tag == GUMBO_TAG_BR) {
      out += '\n';
      continue;
    }
    const GumboVector& children = node->v.element.children;
    // Pushed last to first, because the stack pops from its end: children a, b, c go in as c, b, a
    // and come out in document order.
    for (unsigned i = children.length; i > 0; --i) todo.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return out;
}

// Quote and list indents stop growing past this many levels, so a deep page does not repeat a long
// prefix on each of its lines.
constexpr std::size_t kMaxPrefixes = 16;

// Holds the state of one conversion, from block() on the document node to finish(). Nesting is
// tracked by guards that undo their change on scope exit, so the early returns in block() and
// inline_node() can't leave a wrong depth or prefix behind.
class Renderer {
 public:
  explicit Renderer(std::size_t columns) : columns_(columns) {}

  void block(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children(node);
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT) {
      inline_node(node);
      return;
    }
    const GumboElement& element = node->v.element;
    if (skipped(element.tag)) return;
    if (!is_block(element.tag)) {
      inline_node(node);
      return;
    }
    if (too_deep(node)) return;
    DepthGuard guard(depth_);
    if (int level = heading_level(element.tag)) {
      flush();
      // A heading stays on one line whatever its length: it goes to emit_line() without passing
      // wrap(), and unglue() turns a <br> in it into a space.
      std::string text(core::text::trim(collapse_inline(node)));
      if (!text.empty()) emit_line(std::string(static_cast<std::size_t>(level), '#') + " " + unglue(text), true);
      return;
    }
    switch (element.tag) {
      case GUMBO_TAG_HR:
        flush();
        emit_line("---", true);
        return;
      case GUMBO_TAG_PRE: {
        flush();
        std::string text = raw_text(node);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // At most one leading newline goes, while all trailing ones have gone above. Further blank
        // lines at the top and all indentation stay as written.
        if (!text.empty() && text.front() == '\n') text.erase(0, 1);
        if (core::text::is_blank(text)) return;
        emit_line("```", true);
        std::size_t start = 0;
        for (;;) {
          std::size_t end = text.find('\n', start);
          // Code lines skip wrap(), so their spaces and length survive. Only the opening fence is
          // a separate block; "a\n\nb" gives the lines "a", "" and "b" between the fences.
          emit_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start), false);
          if (end == std::string::npos) break;
          start = end + 1;
        }
        emit_line("```", false);
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL: {
        flush();
        const bool ordered = element.tag == GUMBO_TAG_OL;
        int number = 1;
        const GumboVector& items = element.children;
        bool first = true;
        for (unsigned i = 0; i < items.length; ++i) {
          const auto* item = static_cast<const GumboNode*>(items.data[i]);
          if (item->type != GUMBO_NODE_ELEMENT || item->v.element.tag != GUMBO_TAG_LI) {
            // Something other than an <li> directly in the list, often just white space, is
            // rendered without a marker and doesn't advance the number.
            block(item);
            continue;
          }
          // Numbering starts at 1 for each list; a start attribute is not read.
          std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
          list_item(item, marker, first);
          first = false;
        }
        flush();
        return;
      }
      case GUMBO_TAG_LI:
        list_item(node, "- ", true);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        flush();
        {
          PrefixGuard quote(*this, "> ");
          children(node);
          // Must run while the guard is alive, or the last text of the quote would be written
          // without its "> ".
          flush();
        }
        return;
      case GUMBO_TAG_TR: {
        flush();
        std::string row = "|";
        bool header = true;
        const GumboVector& cells = element.children;
        for (unsigned i = 0; i < cells.length; ++i) {
          const auto* cell = static_cast<const GumboNode*>(cells.data[i]);
          if (cell->type != GUMBO_NODE_ELEMENT) continue;
          if (cell->v.element.tag != GUMBO_TAG_TD && cell->v.element.tag != GUMBO_TAG_TH) continue;
          // One cell that isn't a TH makes this an ordinary row, so a row with a TH only in front
          // gets no rule.
          if (cell->v.element.tag != GUMBO_TAG_TH) header = false;
          row += " " + unglue(std::string(core::text::trim(collapse_inline(cell)))) + " |";
        }
        if (row == "|") return;
        // Only the first row of a table starts a new block. The rows after it follow without a
        // blank line, which would split the table in Markdown.
        emit_line(row, !in_table_);
        in_table_ = true;
        if (header && !header_done_) {
          std::size_t count = 0;
          for (char c : row) count += c == '|';
          std::string rule = "|";
          for (std::size_t i = 1; i < count; ++i) rule += " --- |";
          emit_line(rule, false);
        }
        // Set after the first row whether or not it was a header, so a later row made of TH cells
        // gets no rule.
        header_done_ = true;
        return;
      }
      case GUMBO_TAG_TABLE: {
        flush();
        // A table inside another starts with fresh flags, and the outer one gets its own back
        // afterwards. in_table_ tells that a row of the current table has been written, not merely
        // that a table is open.
        bool was = in_table_, done = header_done_;
        in_table_ = false;
        header_done_ = false;
        children(node);
        in_table_ = was;
        header_done_ = done;
        return;
      }
      default:
        flush();
        children(node);
        flush();
        return;
    }
  }

  std::string finish() {
    flush();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    // The result ends in exactly one newline, or is empty when the page gave no text.
    if (!out_.empty()) out_ += '\n';
    return out_;
  }

 private:
  struct DepthGuard {
    explicit DepthGuard(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    std::size_t& depth_;
  };
  // A quote or list indent for the lines written meanwhile; past kMaxPrefixes levels none is added.
  struct PrefixGuard {
    // pushed_ records whether this guard added a prefix, so that past the limit the destructor
    // doesn't pop one belonging to an outer level.
    PrefixGuard(Renderer& r, std::string prefix) : r_(r), pushed_(r.prefixes_.size() < kMaxPrefixes) {
      if (pushed_) r_.prefixes_.push_back(std::move(prefix));
    }
    ~PrefixGuard() {
      if (pushed_) r_.prefixes_.pop_back();
    }
    Renderer& r_;
    bool pushed_;
  };

  // Past the depth limit a subtree is written as its flat text, so nothing of it is lost and the
  // recursion stays bounded whatever the page's nesting.
  bool too_deep(const GumboNode* node) {
    if (depth_ < core::kMaxRenderDepth) return false;
    std::string flat;
    core::html_subtree_text(node, flat);
    inline_ += collapse(flat);
    return true;
  }

  void children(const GumboNode* node) {
    const GumboVector* list = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                                               : &node->v.element.children;
    for (unsigned i = 0; i < list->length; ++i) block(static_cast<const GumboNode*>(list->data[i]));
  }

  void list_item(const GumboNode* item, const std::string& marker, bool first_of_list) {
    // Text from before the item has to go out before the marker is set, or that text would take
    // the marker.
    flush();
    pending_marker_ = marker;
    tight_ = !first_of_list;
    {
      // Continuation lines are indented by the marker's width: two spaces under "- ", four under
      // "10. ".
      PrefixGuard indent(*this, std::string(marker.size(), ' '));
      children(item);
      flush();
    }
    if (!pending_marker_.empty()) {
      // An empty item still shows its marker.
      pending_marker_.clear();
    }
    tight_ = false;
  }

  // The inline text of an element subtree (block elements inside it read as spaces).
  std::string collapse_inline(const GumboNode* node) {
    // Text already waiting in inline_ is set aside and put back afterwards, so the caller gets
    // only this element's text and can add marks before appending it. Calls nest, as with bold
    // inside a link.
    std::string saved;
    saved.swap(inline_);
    const GumboVector& list = node->v.element.children;
    for (unsigned i = 0; i < list.length; ++i) inline_node(static_cast<const GumboNode*>(list.data[i]));
    std::string text;
    text.swap(inline_);
    inline_.swap(saved);
    return collapse_keep_glue(text);
  }

  // Second pass over joined pieces, where each piece may have brought its own edge space. Runs
  // shrink to one space, and spaces at the start, at the end and around a newline disappear. Glue
  // bytes are not white space to is_space(), so they pass through.
  static std::string collapse_keep_glue(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
      if (c == '\n') {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
        space = false;
        continue;
      }
      if (is_space(c)) {
        space = true;
        continue;
      }
      if (space && !out.empty() && out.back() != '\n') out += ' ';
      space = false;
      out += c;
    }
    return out;
  }

  // Must come after the split into words; any earlier and the spaces in an image's alt text would
  // become places to wrap.
  static std::string unglue(std::string text) {
    for (char& c : text) {
      if (c == kGlue) c = ' ';
      if (c == '\n') c = ' ';
    }
    return text;
  }

  void inline_node(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        inline_ += collapse(node->v.text.text);
        return;
      case GUMBO_NODE_WHITESPACE:
        inline_ += ' ';
        return;
      case GUMBO_NODE_ELEMENT:
        break;
      default:
        return;
    }
    const GumboElement& element = node->v.element;
    if (skipped(element.tag)) return;
    if (is_block(element.tag)) {
      block(node);
      return;
    }
    if (too_deep(node)) return;
    DepthGuard guard(depth_);
    switch (element.tag) {
      case GUMBO_TAG_BR:
        inline_ += '\n';
        return;
      case GUMBO_TAG_IMG: {
        std::string src = attribute(element, "src");
        // White space or a parenthesis in the address would break the Markdown reference, so such
        // an image is left out.
        if (src.empty() || src.find_first_of(" \t\r\n()") != std::string::npos) return;
        std::string alt = collapse(attribute(element, "alt"));
        for (char& c : alt) {
          if (c == ' ') c = kGlue;
          // Brackets would end the alt text early, so they become spaces in the end as well: "a
          // [b" is written as "a  b".
          if (c == ']' || c == '[') c = kGlue;
        }
        // The outer spaces make the image a word of its own for wrap(), even when the page has
        // text right beside it.
        inline_ += " ![" + std::string(alt) + "](" + src + ") ";
        return;
      }
      case GUMBO_TAG_A: {
        std::string href = attribute(element, "href");
        std::string text(core::text::trim(collapse_inline(node)));
        // A link with no address, a script or same-page address, or one that would break the
        // reference leaves just its text.
        if (href.empty() || href.starts_with("javascript:") || href.starts_with("#") || text.empty() ||
            href.find_first_of(" \t\r\n()") != std::string::npos) {
          inline_ += text;
          return;
        }
        inline_ += "[" + text + "](" + href + ")";
        return;
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        wrap_inline(node, "**");
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        wrap_inline(node, "*");
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
        wrap_inline(node, "`");
        return;
      default: {
        const GumboVector& list = element.children;
        for (unsigned i = 0; i < list.length; ++i) inline_node(static_cast<const GumboNode*>(list.data[i]));
        return;
      }
    }
  }

  void wrap_inline(const GumboNode* node, const std::string& mark) {
    std::string text(core::text::trim(collapse_inline(node)));
    // An empty element writes nothing; bare marks such as "****" would be read as something else.
    if (text.empty()) return;
    inline_ += mark + text + mark;
  }

  // Emits the gathered inline text as one wrapped paragraph.
  void flush() {
    std::string text = collapse_keep_glue(inline_);
    inline_.clear();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
      std::size_t end = text.find('\n', start);
      std::string piece(core::text::trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start)));
      // Empty pieces are dropped, so two <br> in a row break the line once and leave no blank
      // line.
      if (!piece.empty()) lines.push_back(std::move(piece));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // With no text nothing is written and a pending list marker stays for the next block.
    if (lines.empty()) return;
    bool first = true;
    for (const auto& line : lines) {
      wrap(line, first);
      first = false;
    }
  }

  // On the first line the marker takes the place of the innermost prefix, which is the indent of
  // the same width. A list in a quote gives "> - " first and ">   " on the lines below.
  std::string prefix(bool first_line) {
    std::string out;
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
      bool last = i + 1 == prefixes_.size();
      if (last && first_line && !pending_marker_.empty()) {
        out += pending_marker_;
      } else {
        out += prefixes_[i];
      }
    }
    return out;
  }

  void wrap(const std::string& text, bool first_of_paragraph) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) words.push_back(unglue(text.substr(start, end - start)));
      start = end + 1;
    }
    const std::size_t indent = core::text::char_count(prefix(false));
    // The limit covers prefix and text together, but at least 20 characters are left for text.
    // With 120 columns and one quote the room is 118; with 30 columns and an indent of 12 it is
    // 20, so lines may reach 32.
    const std::size_t room = columns_ > indent + 20 ? columns_ - indent : 20;
    std::string line;
    std::size_t width = 0;
    bool first_line = first_of_paragraph;
    for (auto& word : words) {
      std::size_t w = core::text::char_count(word);
      // The 1 is the joining space. With room 20 and width 15, a word of 4 still fits and one of 5
      // starts a new line. A word longer than the room is never cut and gets a line to itself.
      if (!line.empty() && width + 1 + w > room) {
        emit_line(line, first_line);
        first_line = false;
        line.clear();
        width = 0;
      }
      if (!line.empty()) {
        line += ' ';
        ++width;
      }
      line += word;
      width += w;
    }
    if (!line.empty()) emit_line(line, first_line);
  }

  // One output line under the current prefixes; `separate` starts a new block: a blank line before it
  // (except for the following items of a list) and the list marker on it when one is pending.
  void emit_line(const std::string& line, bool separate) {
    // The marker is still pending only on an item's first block, so the second paragraph of a
    // following item does get its blank line.
    if (separate && !out_.empty() && !(tight_ && !pending_marker_.empty())) out_ += prefix_blank() + "\n";
    out_ += prefix(separate) + line + "\n";
    if (separate) pending_marker_.clear();
  }

  // Only quotes mark a blank line, as ">" per level, which keeps the quote unbroken; list indents
  // would add nothing but trailing spaces.
  std::string prefix_blank() {
    std::string out;
    for (const auto& p : prefixes_) {
      if (p == "> ") out += ">";
    }
    return out;
  }

  std::size_t columns_;
  std::string out_;
  std::string inline_;
  std::vector<std::string> prefixes_;
  std::string pending_marker_;
  bool tight_ = false;
  bool in_table_ = false;
  bool header_done_ = false;
  std::size_t depth_ = 0;
};

}  // namespace

std::string html_to_markdown(std::string_view html, std::size_t columns) {
  core::HtmlTree output = core::parse_html(html);
  // Without a parse tree the result is an empty string, the same as for a page without text.
  if (!output) return {};
  Renderer renderer(columns);
  // The renderer follows raw pointers into the tree, so output has to stay alive until this call
  // returns.
  renderer.block(output->document);
  return renderer.finish();
}

}  // namespace vessa::extension_bridge
