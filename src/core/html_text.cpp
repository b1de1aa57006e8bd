#include "core/html_text.hpp"

#include <gumbo.h>

#include <vector>

#include "core/text.hpp"

namespace vessa::core {

namespace {

bool is_skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TITLE:
      return true;
    default:
      return false;
  }
}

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

class Renderer {
 public:
  explicit Renderer(std::size_t width) : width_(width < 8 ? 8 : width) {}

  void node(const GumboNode* n) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      text(n->v.text.text);
      return;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE) return;
    const GumboVector* children = n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children : &n->v.element.children;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      visit(children);
      return;
    }
    GumboTag tag = n->v.element.tag;
    if (is_skipped(tag)) return;
    if (tag == GUMBO_TAG_BR) {
      flush_line();
      return;
    }
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
      if (!inline_.empty()) inline_ += " | ";
      visit(children);
      return;
    }
    if (!is_block(tag)) {
      visit(children);
      return;
    }
    end_paragraph();
    std::string saved_prefix = prefix_;
    std::string saved_first = first_prefix_;
    if (int level = heading_level(tag)) first_prefix_ = prefix_ + std::string(static_cast<std::size_t>(level), '#') + " ";
    if (tag == GUMBO_TAG_LI) first_prefix_ = prefix_ + "* ";
    if (tag == GUMBO_TAG_BLOCKQUOTE) prefix_ += "> ";
    if (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_DD) prefix_ += "  ";
    bool was_pre = pre_;
    if (tag == GUMBO_TAG_PRE) pre_ = true;
    if (tag == GUMBO_TAG_HR) lines_.push_back(prefix_ + std::string(width_ < 40 ? width_ : 40, '-'));
    visit(children);
    end_paragraph();
    pre_ = was_pre;
    prefix_ = saved_prefix;
    first_prefix_ = saved_first;
  }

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

  void flush_raw() {
    lines_.push_back(take_prefix() + inline_);
    inline_.clear();
  }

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
        if (!word.empty()) words.push_back(std::move(word)), word.clear();
      } else {
        text::append_utf8(word, c);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    inline_.clear();
    if (words.empty()) return;
    std::string line = take_prefix();
    std::size_t base = text::char_count(line);
    std::size_t length = base;
    bool line_has_word = false;
    for (auto& w : words) {
      std::size_t wl = text::char_count(w);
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

  void end_paragraph() {
    flush_line();
    if (!lines_.empty() && !lines_.back().empty()) lines_.emplace_back();
  }

  std::size_t width_;
  std::vector<std::string> lines_;
  std::string inline_;
  std::string prefix_;
  std::string first_prefix_;
  bool pre_ = false;
};

}  // namespace

std::string html_to_text(std::string_view html, std::size_t width) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (output == nullptr) return {};
  Renderer renderer(width);
  renderer.node(output->document);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return renderer.finish();
}

}  // namespace vessa::core
