/*
 * Turns HTML into plain text wrapped at a line width. The markup first goes through a tag scanner
 * that leaves out start tags nested too deeply, then gumbo builds the tree, then Renderer walks it
 * by recursion. The walk gathers text in one pending buffer, and block boundaries and line breaks
 * turn that buffer into prefixed lines. Where the walk gets too deep, html_subtree_text takes over
 * with a stack of its own and gives flat text. The tag lists here decide both what the scanner
 * counts as open and where the walks break words and paragraphs.
 */
#include "core/html_text.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace vessa::core {

namespace {

// An indent adds two bytes and is checked before it is added, so prefix_ stops at 32 bytes, after
// 16 nested levels.
constexpr std::size_t kMaxPrefixBytes = 32;

// Asked by both Renderer::node and html_subtree_text, so the wrapped and the flat text leave out
// the same subtrees.
bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TITLE:
      return true;
    default:
      return false;
  }
}

// Tags that end the paragraph before them and their own at the end. Table cells and <br> are not
// listed because node() deals with them earlier; an element in no list is walked as if it were
// inline.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_HR: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_BODY:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_CAPTION:
      return true;
    default:
      return false;
  }
}

// Zero means "not a heading", which node() relies on when it uses the result as a condition.
int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// Holds the state of one rendering: call node() on the root, then finish() once. Text waits in
// inline_ until a block boundary, a <br> or a newline inside <pre> moves it to lines_.
class Renderer {
 public:
  // Widths under 8 are raised to 8. The width is no hard limit: a word longer than it stays whole
  // on its line.
  explicit Renderer(std::size_t width) : width_(width < 8 ? 8 : width) {}

  // The order of the checks matters: skipped tags go first, then the depth limit, then <br> and
  // cells, and only what is left is split into inline and block elements.
  void node(const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      text(n->v.text.text);
      return;
    }
    // Other node types, such as comments, give no text.
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    // The node's payload is a union, so the children must be read through the member that fits the
    // type.
    const GumboVector* children = n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children : &n->v.element.children;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      visit(children);
      return;
    }
    GumboTag tag = n->v.element.tag;
    if (is_skipped(tag)) return;
    // Bounds the recursion, and with it the call stack. The deeper subtree loses its block layout
    // but keeps its text, which joins the pending line.
    if (depth_ >= kMaxRenderDepth) {
      std::string flat;
      html_subtree_text(n, flat);
      text(flat);
      return;
    }
    ++depth_;
    // The destructor lowers depth_ again on every way out, including the early returns for <br>,
    // cells and inline elements.
    struct Leave {
      std::size_t& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    // Outside <pre>, a <br> with no pending words writes nothing, so two in a row do not make a
    // blank line.
    if (tag == GUMBO_TAG_BR) {
      flush_line();
      return;
    }
    // Cells of a row share one line. In <tr><td>a</td><td>b</td></tr> nothing is pending at the
    // first cell, so the result is "a | b".
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
      if (!inline_.empty()) inline_ += " | ";
      visit(children);
      return;
    }
    if (!is_block(tag)) {
      visit(children);
      return;
    }
    // Must come before the prefixes change: text still pending belongs to the outer block and
    // needs its prefix.
    end_paragraph();
    std::string saved_prefix = prefix_;
    std::string saved_first = first_prefix_;
    // Only the first line gets the marker; wrapped lines go on with prefix_. An <h2> inside a
    // quote starts with "> ## " and continues with "> ".
    if (int level = heading_level(tag)) first_prefix_ = prefix_ + std::string(static_cast<std::size_t>(level), '#') + " ";
    if (tag == GUMBO_TAG_LI) first_prefix_ = prefix_ + "* ";
    // Indents stop growing past a few levels: a deep list would otherwise repeat a long prefix on
    // every line (the line width cannot hold it anyway).
    const bool indent = prefix_.size() < kMaxPrefixBytes;
    if (indent && tag == GUMBO_TAG_BLOCKQUOTE) prefix_ += "> ";
    // Done after first_prefix_ was built from the outer prefix_, so "* " takes the same two
    // columns as the indent of the lines that follow.
    if (indent && (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD)) prefix_ += "  ";
    bool was_pre = pre_;
    if (tag == GUMBO_TAG_PRE) pre_ = true;
    // Goes straight to lines_, since end_paragraph() has just emptied inline_. The rule is at most
    // 40 dashes, fewer when the width is smaller.
    if (tag == GUMBO_TAG_HR) lines_.push_back(prefix_ + std::string(width_ < 40 ? width_ : 40, '-'));
    visit(children);
    // Runs before pre_ and the prefixes are put back, so the block's last text is still written in
    // the block's own mode and indent.
    end_paragraph();
    pre_ = was_pre;
    prefix_ = saved_prefix;
    first_prefix_ = saved_first;
  }

  // Joins the lines and cuts trailing blank ones, so the text ends in one newline: the lines "a"
  // and "" become "a\n". With no lines at all the result is empty.
  std::string finish() {
    end_paragraph();
    std::string out;
    for (const auto& line : lines_) {
      out += line;
      out += '\n';
    }
    while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
    return out;
  }

 private:
  void visit(const GumboVector* children) {
    for (unsigned i = 0; i < children->length; ++i) node(static_cast<const GumboNode*>(children->data[i]));
  }

  // Outside <pre> the text is kept raw until flush_line(), so a word split by inline tags, as in
  // "foo<b>bar</b>", comes out as "foobar".
  void text(std::string_view t) {
    if (pre_) {
      for (char c : t) {
        if (c == '\n') {
          flush_raw();
        } else {
          inline_ += c;
        }
      }
      return;
    }
    inline_.append(t);
  }

  // Writes the pending text as it is, without collapsing or wrapping. An empty line is written
  // too, since blank lines count inside <pre>.
  void flush_raw() {
    lines_.push_back(take_prefix() + inline_);
    inline_.clear();
  }

  // Hands out the first-line prefix once, then falls back to prefix_ for the lines after it.
  std::string take_prefix() {
    std::string p = first_prefix_.empty() ? prefix_ : first_prefix_;
    first_prefix_.clear();
    return p;
  }

  // Collapses white space in the pending inline text and wraps it into lines.
  void flush_line() {
    if (pre_) {
      flush_raw();
      return;
    }
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : text::decode_utf8(inline_)) {
      if (text::is_white_space(c)) {
        // The clear() is needed because a moved-from string has no promised content.
        if (!word.empty()) words.push_back(std::move(word)), word.clear();
      } else {
        text::append_utf8(word, c);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    inline_.clear();
    // Returns before take_prefix(), so white space between tags does not use up a list or heading
    // marker.
    if (words.empty()) return;
    // Widths are counted in characters, not bytes, and include the prefix.
    std::string line = take_prefix();
    std::size_t base = text::char_count(line);
    std::size_t length = base;
    bool line_has_word = false;
    for (auto& w : words) {
      std::size_t wl = text::char_count(w);
      // The 1 is the joining space: at width 10, "hello" and "world" need 5 + 1 + 5 = 11, so
      // "world" goes to the next line. Without line_has_word, a word too long for the width would
      // first push out a line holding only the prefix.
      if (line_has_word && length + 1 + wl > width_) {
        lines_.push_back(std::move(line));
        line = prefix_;
        length = text::char_count(line);
        line_has_word = false;
      }
      if (line_has_word) {
        line += ' ';
        ++length;
      }
      line += w;
      length += wl;
      line_has_word = true;
    }
    lines_.push_back(std::move(line));
  }

  // Adds a blank line only after a line with content, so nested blocks that end together leave one
  // blank line between them, and the output never starts with one.
  void end_paragraph() {
    flush_line();
    if (!lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
  }

  std::size_t width_;
  std::vector<std::string> lines_;
  // Raw text not yet written, with its white space still uncollapsed.
  std::string inline_;
  std::string prefix_;
  // Replaces prefix_ for the next line written; empty when there is no marker to write.
  std::string first_prefix_;
  bool pre_ = false;
  std::size_t depth_ = 0;
};

// Tags that sit inside a line of text; every other element reads as a word break in flat text.
bool is_phrasing(GumboTag tag) {
  // Decides where flat text gets spaces: "x<i>y</i>" stays "xy", while text in two neighbouring
  // <td> cells is kept apart.
  switch (tag) {
    case GUMBO_TAG_A: case GUMBO_TAG_ABBR: case GUMBO_TAG_B: case GUMBO_TAG_BDI: case GUMBO_TAG_BDO:
    case GUMBO_TAG_CITE: case GUMBO_TAG_CODE: case GUMBO_TAG_DATA: case GUMBO_TAG_DFN: case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT: case GUMBO_TAG_I: case GUMBO_TAG_KBD: case GUMBO_TAG_MARK: case GUMBO_TAG_Q:
    case GUMBO_TAG_S: case GUMBO_TAG_SAMP: case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN: case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_TIME: case GUMBO_TAG_U: case GUMBO_TAG_VAR:
    case GUMBO_TAG_NOBR: case GUMBO_TAG_TT: case GUMBO_TAG_BIG: case GUMBO_TAG_STRIKE: case GUMBO_TAG_LABEL:
    case GUMBO_TAG_INS: case GUMBO_TAG_DEL:
      return true;
    default:
      return false;
  }
}

// --- nesting limit -------------------------------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compares exactly, so callers pass names already in lower case.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// These elements have no end tag. Counting them as open would raise the depth for good with every
// <br> or <img>.
bool is_void(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                       "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame", "image"});
}

// Elements whose content the tokenizer reads as text up to their own end tag.
bool is_raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Start tags that end an open <p> (and a heading ends an open heading).
bool closes_paragraph(std::string_view name) {
  return one_of(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
                       "dl", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5",
                       "h6", "header", "hgroup", "hr", "main", "menu", "nav", "ol", "p", "pre", "section", "table",
                       "ul", "li", "dd", "dt", "summary", "listing"});
}

bool is_heading(std::string_view name) { return one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// The offset just past the '>' that ends a tag starting at `from` (quoted attribute values may hold
// '>'); npos when the markup ends inside the tag.
std::size_t tag_end(std::string_view html, std::size_t from) {
  std::size_t i = from;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') return i + 1;
    if (c == '=') {
      // Only a quote that directly follows '=' and optional white space opens a quoted value. In
      // <a title="x>y"> the first '>' is therefore jumped over and the second ends the tag.
      ++i;
      while (i < html.size() && html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      }
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The offset of "</name" (any case) followed by a space, '/' or '>', from `from`; npos when none.
std::size_t raw_text_end(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    std::size_t k = 0;
    while (k < name.size() && i + 2 + k < html.size() && ascii_lower(html[i + 2 + k]) == name[k]) ++k;
    // A partial match such as "</scr" is not the end tag; the search goes on behind it.
    if (k < name.size()) continue;
    std::size_t after = i + 2 + k;
    // The character after the name must end it, so "</scripty>" does not close a script. The end
    // of the input counts as an end as well.
    if (after >= html.size() || html_space(html[after]) || html[after] == '/' || html[after] == '>') return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Copies the markup piece by piece and leaves out only tags, never text. Nothing is parsed
// properly here: the pass keeps just enough state to know how many elements are open.
std::string limit_html_nesting(std::string_view html, std::size_t max_depth) {
  // A cheap estimate of the tree builder's open elements: the kept ones by name (at most max_depth),
  // then only a count of the start tags left out below them.
  constexpr std::size_t kEndTagSearch = 256;
  std::vector<std::string> open;
  // While this is above zero, open stays as it is and end tags are matched by count, not by name.
  // With max_depth 2, <div><div><div>x</div></div></div> loses its third <div> and the first
  // </div>, and the other two pairs stay.
  std::size_t dropped = 0;
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    // Copied whole, so tags inside a comment do not count. An unclosed comment takes the rest of
    // the input.
    if (html.substr(i, 4) == "<!--") {
      std::size_t close = html.find("-->", i + 4);
      std::size_t end = close == std::string_view::npos ? n : close + 3;
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    const bool is_end = i + 1 < n && html[i + 1] == '/';
    const std::size_t name_start = i + (is_end ? 2 : 1);
    if (name_start >= n || !ascii_alpha(html[name_start])) {
      // "<!doctype", "<?xml", "</ >" and comments of that kind run to the next '>'; a lone '<' is text.
      std::size_t end = i + 1;
      if (is_end || (i + 1 < n && (html[i + 1] == '!' || html[i + 1] == '?'))) end = tag_end(html, i + 2);
      if (end == std::string_view::npos) end = n;
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < n && !html_space(html[name_end]) && html[name_end] != '/' && html[name_end] != '>') ++name_end;
    std::string name;
    for (std::size_t k = name_start; k < name_end; ++k) name += ascii_lower(html[k]);
    std::size_t end = tag_end(html, name_end);
    // The input ends inside this tag, so the rest is copied unchanged and the scan stops.
    if (end == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    std::string_view tag = html.substr(i, end - i);
    i = end;

    if (is_end) {
      if (dropped > 0) {
        --dropped;
        continue;
      }
      // Closes the nearest element of that name and all that is open inside it: </b> turns div, b,
      // i into div. An end tag without a match changes nothing in open. The search looks at 256
      // entries at most, which bounds the cost of a tag.
      for (std::size_t k = 0; k < open.size() && k < kEndTagSearch; ++k) {
        if (open[open.size() - 1 - k] == name) {
          open.resize(open.size() - 1 - k);
          break;
        }
      }
      out.append(tag);
      continue;
    }
    if (is_raw_text(name) || name == "plaintext") {
      // Kept whatever the depth, with its content up to its own end tag: a script must never turn
      // into text of the page.
      out.append(tag);
      std::size_t close = name == "plaintext" ? std::string_view::npos : raw_text_end(html, i, name);
      // The raw text and its end tag are copied in one go, so the element never enters open and
      // markup inside it is not counted.
      std::size_t stop = close == std::string_view::npos ? n : tag_end(html, close + 2);
      if (stop == std::string_view::npos) stop = n;
      out.append(html.substr(i, stop - i));
      i = stop;
      continue;
    }
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    // These are kept at any depth and do not enter open.
    if (is_void(name) || self_closing || name == "html" || name == "head" || name == "body") {
      out.append(tag);
      continue;
    }
    if (dropped > 0) {
      ++dropped;
      continue;
    }
    // Start tags that end an open element, as the tree builder would: the nearest open one (above any
    // element that bounds its scope) is closed with whatever is still open inside it.
    auto close_open = [&](std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> bounds) {
      // Looks from the innermost element outwards and stops at the first bound. A new <li> inside
      // ul, li, ul meets the inner ul first, so the outer li stays open. A <div> after div, p, b
      // closes the p along with its b.
      for (std::size_t k = 0; k < open.size() && k < kEndTagSearch; ++k) {
        const std::string& entry = open[open.size() - 1 - k];
        if (one_of(entry, names)) {
          open.resize(open.size() - 1 - k);
          return;
        }
        if (one_of(entry, bounds)) return;
      }
    };
    if (closes_paragraph(name)) close_open({"p"}, {"button", "table", "td", "th", "caption", "marquee", "object", "applet"});
    if (is_heading(name)) close_open({"h1", "h2", "h3", "h4", "h5", "h6"}, {"div", "section", "article", "table", "td", "th"});
    if (name == "li") close_open({"li"}, {"ul", "ol", "menu", "table"});
    if (name == "dd" || name == "dt") close_open({"dd", "dt"}, {"dl", "table"});
    if (name == "td" || name == "th") close_open({"td", "th"}, {"tr", "table"});
    if (name == "tr") close_open({"tr"}, {"tbody", "thead", "tfoot", "table"});
    if (one_of(name, {"tbody", "thead", "tfoot"})) close_open({"tbody", "thead", "tfoot"}, {"table"});
    if (name == "option") close_open({"option"}, {"select", "datalist", "optgroup"});
    if (name == "optgroup") close_open({"optgroup", "option"}, {"select"});
    if (name == "a" || name == "nobr") close_open({name}, {"table", "td", "th", "caption"});
    // Checked after the implied ends above, so a long list of unclosed <li> items does not pile up
    // depth. dropped is zero here, so this starts a new count.
    if (open.size() >= max_depth) {
      dropped = 1;
      continue;
    }
    // name is moved from here, so every test on it has to come earlier.
    open.push_back(std::move(name));
    out.append(tag);
  }
  return out;
}

void GumboOutputFree::operator()(GumboOutput* output) const {
  // Must use the same allocator as the parse. parse_html changes only max_errors in its copy of
  // the defaults, so the default options fit.
  if (output) gumbo_destroy_output(&kGumboDefaultOptions, output);
}

HtmlTree parse_html(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  // Lives only until the return. The tree has its own copy of text nodes, but gumbo's
  // original_text and original_tag fields point into this buffer, so callers must not read them.
  const std::string limited = limit_html_nesting(html);
  return HtmlTree(gumbo_parse_with_options(&options, limited.data(), limited.size()));
}

// Appends to out without clearing it. The explicit stack keeps deep trees from using up the call
// stack.
void html_subtree_text(const GumboNode* root, std::string& out) {
  // nullptr on the stack stands for the word break after a non-phrasing element.
  std::vector<const GumboNode*> todo{root};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (!n) {
      out += ' ';
      continue;
    }
    const GumboVector* children = nullptr;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out += n->v.text.text;
        continue;
      case GUMBO_NODE_DOCUMENT:
        children = &n->v.document.children;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboTag tag = n->v.element.tag;
        if (is_skipped(tag)) continue;
        if (tag == GUMBO_TAG_BR) {
          out += '\n';
          continue;
        }
        if (!is_phrasing(tag)) {
          out += ' ';
          // Pushed before the children, so it is popped after the whole subtree and puts the
          // closing space there.
          todo.push_back(nullptr);
        }
        children = &n->v.element.children;
        break;
      }
      default:
        continue;
    }
    // Pushed last to first, so that the first child is popped first and the text keeps document
    // order.
    for (unsigned k = children->length; k > 0; --k) todo.push_back(static_cast<const GumboNode*>(children->data[k - 1]));
  }
}

// Gives empty text when the parse fails, which callers cannot tell from a page without text.
std::string html_to_text(std::string_view html, std::size_t width) {
  HtmlTree tree = parse_html(html);
  if (!tree) return {};
  Renderer renderer(width);
  renderer.node(tree->document);
  return renderer.finish();
}

}  // namespace vessa::core
