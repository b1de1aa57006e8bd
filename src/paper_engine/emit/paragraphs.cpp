/*
 * Turns text items, inline groups, notes and lists into HTML appended to body_, and hands each
 * written paragraph, note and list item to push_block as plain text under an id it has on the
 * page. A paragraph is first tried for a run-in heading, which opens a section, and then for a
 * footnote mark standing apart from its text. Lists recurse into nested lists, held back by a
 * depth limit and by a record of the lists being written at the moment.
 */
#include <algorithm>
#include "core/text.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/regex.hpp"

namespace vessa::paper_engine::emit {
namespace {
// Takes up to three digits, one lower-case letter or a short run of i, v, x and l, with an
// optional opening bracket and a required final dot or bracket: "12.", "(a)" and "iv)" match, "12"
// and "A." do not.
const Regex& ordered_marker_re() {
  static const Regex re(R"(^\(?(?:\d{1,3}|[a-z]|[ivxl]{1,5})[.)]$)");
  return re;
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A run-in heading's body could itself begin with another label; a few levels are plenty.
constexpr std::uint32_t kRunInDepthLimit = 8;
// A list at depth 4 is still written, one at depth 5 is not.
constexpr std::uint32_t kListDepthLimit = 4;
}  // namespace

void Emitter::render_paragraph(const TextItem& item) { render_paragraph_at(item, 0); }

// Splits off a run-in heading, opens a section for it and calls itself on a copy that holds only
// the rest, so a body that starts with another label opens another section. The caller's item
// stays as it was.
void Emitter::render_paragraph_at(const TextItem& item, std::uint32_t run_in_depth) {
  std::string t = doc_.plain_text(item);
  // Once the depth reaches 8 the split is no longer tried, and what is left is written as a
  // paragraph, label included.
  if (run_in_depth < kRunInDepthLimit) {
    if (auto run_in = text::split_run_in_heading(t)) {
      text::Heading h{std::nullopt, run_in->first};
      open_section(h, run_in->first, 1, false);
      TextItem copy = item;
      copy.text = run_in->second;
      render_paragraph_at(copy, run_in_depth + 1);
      return;
    }
  }
  std::string trimmed(core::text::trim(t));
  auto mark = text::detached_note_mark(trimmed, footnote_marks_);
  std::string inner;
  std::string block_text;
  // Without a mark, inline_html supplies the HTML. The two marked cases build theirs from the
  // split plain text, which is why they escape it here.
  if (!mark) {
    inner = inline_html(item);
    // Leaving before paragraph_id and push_block means a blank item takes no id and adds no empty
    // block.
    if (core::text::is_blank(inner)) return;
    block_text = trimmed;
  } else if (mark->kind == text::DetachedMark::Kind::Leading) {
    inner = "<span class=\"ltx_tag ltx_role_footnote\">" + mark->mark + "</span> " +
            link_references(text::escape(mark->rest));
    block_text = mark->mark + " " + mark->rest;
  } else {
    inner = link_references(text::escape(mark->before)) + "<sup class=\"ltx_tag ltx_tag_note\">" + mark->mark +
            "</sup>" + mark->punctuation;
    // In plain text the raised mark goes into square brackets to keep it apart from the word
    // before it: "shown", mark "2" and punctuation "." give "shown[2].".
    block_text = mark->before + "[" + mark->mark + "]" + mark->punctuation;
  }
  std::string id = paragraph_id();
  std::string page = page_attr(item.prov);
  body_ += "<div class=\"ltx_para\" id=\"" + id + "\"" + page + "><p class=\"ltx_p\" id=\"" + id + ".1\">" + inner +
           "</p></div>\n";
  // The block is filed under the outer element's id, not the inner one ending in ".1"; list items
  // use their innermost id instead.
  push_block(id, "p", block_text, std::nullopt, std::nullopt);
}

// Grows the HTML and the plain text side by side with the same glue in both. The spacing is
// decided on the plain text, since the last character of the HTML may belong to a tag.
void Emitter::render_inline_group(const GroupItem& group) {
  std::string inner, plain;
  for (const auto& ref : group.children) {
    const TextItem* t = doc_.text(ref);
    if (t == nullptr) continue;
    std::string piece = doc_.plain_text(*t);
    if (core::text::is_blank(piece)) continue;
    // The pieces of an inline group carry no spacing of their own: a space between them, but not
    // before closing punctuation or after an opening bracket.
    std::string glue;
    if (!plain.empty()) {
      const std::string_view next = core::text::trim(piece);
      const char last = plain.back();
      const bool closes = !next.empty() && std::string_view(".,;:!?)]}%").find(next.front()) != std::string_view::npos;
      const bool opens = last == '(' || last == '[' || last == '{' || last == ' ' || last == '\n';
      // The pieces "see", "(", "Fig. 2" and ")" become "see (Fig. 2)": a space goes before the
      // opening bracket, none after it and none before the closing one.
      if (!closes && !opens) glue = " ";
    }
    piece = std::string(core::text::trim(piece));
    std::string html = t->label == "formula" ? "<span class=\"ltx_Math\">" + text::escape(core::text::trim(piece)) + "</span>"
                                             : run_html(*t);
    inner += glue + html;
    plain += glue + piece;
  }
  if (core::text::is_blank(plain)) return;
  std::string id = paragraph_id();
  const TextItem* first = nullptr;
  // The page comes from the first child that resolves to a text, even if that text was blank and
  // skipped above.
  for (const auto& ref : group.children) {
    if ((first = doc_.text(ref)) != nullptr) break;
  }
  std::string page = first != nullptr ? page_attr(first->prov) : std::string();
  body_ += "<div class=\"ltx_para\" id=\"" + id + "\"" + page + "><p class=\"ltx_p\" id=\"" + id + ".1\">" + inner +
           "</p></div>\n";
  push_block(id, "p", text::tidy_spacing(core::text::trim(plain)), std::nullopt, std::nullopt);
}

void Emitter::render_footnote(const TextItem& item) {
  std::string t = doc_.plain_text(item);
  // Notes that the converter ran together are written one by one, each with its own mark.
  auto notes = text::split_merged_notes(t);
  if (notes.size() == 1) {
    render_note(t, item.prov);
  } else {
    for (const auto& note : notes) render_note(note, item.prov);
  }
}

// Takes the mark from split_footnote or, failing that, a leading one from detached_note_mark; a
// trailing mark stays in the body. A note with no body is dropped, mark and all.
void Emitter::render_note(const std::string& t, const std::vector<Provenance>& prov) {
  auto [mark, body] = text::split_footnote(t);
  if (!mark) {
    auto d = text::detached_note_mark(body, footnote_marks_);
    if (d && d->kind == text::DetachedMark::Kind::Leading) {
      mark = d->mark;
      body = d->rest;
    }
  }
  if (body.empty()) return;
  std::string id = paragraph_id();
  std::string page = page_attr(prov);
  std::string tag = mark ? "<sup class=\"ltx_tag ltx_tag_note\">" + *mark + "</sup> " : std::string();
  body_ += "<div class=\"ltx_para ltx_role_footnote\" id=\"" + id + "\"" + page + "><p class=\"ltx_p\" id=\"" + id +
           ".1\">" + tag + link_references(text::escape(body)) + "</p></div>\n";
  std::string block_text;
  // Numeric marks are bracketed and other marks are not: "3" gives "[3] body", "*" gives "* body".
  if (mark && !mark->empty() && is_ascii_digits(*mark)) {
    block_text = "[" + *mark + "] " + body;
  } else if (mark && !mark->empty()) {
    block_text = *mark + " " + body;
  } else {
    block_text = body;
  }
  push_block(id, "p", block_text, std::nullopt, std::string("footnote"));
}

void Emitter::render_list(const GroupItem& group, std::uint32_t depth) {
  // One flag per group of the document, shared by the whole recursion below this list.
  std::vector<bool> on_path(doc_.groups.size(), false);
  render_list_guarded(group, depth, on_path);
}

namespace {
// "• text" under the marker "•" (or "-", "1."): the text already carries its marker.
bool text_carries_marker(std::string_view text, const std::optional<std::string>& marker) {
  std::string_view t = core::text::trim(text);
  if (marker) {
    std::string_view m = core::text::trim(*marker);
    if (!m.empty() && t.starts_with(m)) return true;
  }
  // A bullet counts here only with a space after it: "- five" passes and "-5 degrees" does not.
  for (std::string_view b : {"\u2022", "-", "\u2013", "\u00bb", "\u25e6", "\u25aa", "*", "\u00b7"}) {
    if (t.starts_with(b) && t.size() > b.size() && t[b.size()] == ' ') return true;
  }
  // For "2) x" the scan stops at i = 1 and the bracket and space pass. "2.5 mm" fails on the 5,
  // and "1999. x" fails because a digit follows the third one.
  std::size_t i = 0;
  while (i < t.size() && i < 3 && t[i] >= '0' && t[i] <= '9') ++i;
  return i > 0 && i + 1 < t.size() && (t[i] == '.' || t[i] == ')') && t[i + 1] == ' ';
}
}  // namespace

// Nested lists arrive in two ways: as members of the group, or through child_groups_ under the
// item they belong to. Both must land inside an open item, so an item's closing tag waits until
// the next item or the end of the list.
void Emitter::render_list_guarded(const GroupItem& group, std::uint32_t depth, std::vector<bool>& on_path) {
  if (depth > kListDepthLimit) return;
  // A list nested inside one of its own items would otherwise repeat itself down to the depth limit.
  auto gi = doc_.index_of(group);
  // Only the lists enclosing this one are flagged, as the flag is cleared on the way out. A list
  // may thus appear twice side by side, but not inside itself.
  if (gi && on_path[*gi]) return;
  auto items = doc_.list_item_texts(group.children);
  // A list group among the members is a nested list; one that names an item as its parent is
  // written under that item already.
  auto nested_member = [&](const RefNode& ref) -> const GroupItem* {
    const GroupItem* g = doc_.group(ref);
    if (g == nullptr || g->label != "list") return nullptr;
    if (g->parent) {
      const TextItem* p = doc_.text(*g->parent);
      if (p != nullptr && p->self_ref) return nullptr;
    }
    return g;
  };
  const bool has_nested = std::any_of(group.children.begin(), group.children.end(),
                                      [&](const RefNode& r) { return nested_member(r) != nullptr; });
  if (items.empty() && !has_nested) return;
  if (gi) on_path[*gi] = true;
  ++list_count_;
  // Kept in a local because nested lists raise list_count_ before this list is finished.
  std::string list_id = "I" + std::to_string(list_count_);
  bool ordered = false;
  for (const TextItem* it : items) {
    if (it->enumerated.value_or(false)) ordered = true;
    // One numbered item is enough to make the whole list ordered.
    if (it->marker && ordered_marker_re().is_match(core::text::trim(*it->marker))) ordered = true;
  }
  std::string tag = ordered ? "ol" : "ul";
  std::string cls = ordered ? "ltx_enumerate" : "ltx_itemize";
  body_ += "<" + tag + " class=\"" + cls + "\" id=\"" + list_id + "\"" + (items.empty() ? std::string() : page_attr(items.front()->prov)) + ">\n";
  std::uint32_t k = 0;
  bool item_open = false;
  for (const auto& ref : group.children) {
    if (const GroupItem* nested = nested_member(ref)) {
      if (!item_open) {  // a nested list before any item gets an item of its own
        ++k;
        body_ += "<li class=\"ltx_item\" id=\"" + list_id + ".i" + std::to_string(k) + "\">\n";
        item_open = true;
      }
      render_list_guarded(*nested, depth + 1, on_path);
      continue;
    }
    const TextItem* it = doc_.text(ref);
    if (it == nullptr) continue;
    if (item_open) body_ += "</li>\n";
    ++k;
    std::string item_id = list_id + ".i" + std::to_string(k);
    std::string label;
    if (ordered) {
      // Ordered items are labelled by position, not by their own marker: "a)" and "c)" become "1."
      // and "2.".
      label = std::to_string(k) + ".";
    } else {
      label = it->marker ? *it->marker : std::string("\u2022");
    }
    label = text::escape(core::text::trim(label));
    std::string inner = inline_html(*it);
    // The label is left out when the text starts with one, or it would show twice.
    const std::string tag_html =
        text_carries_marker(doc_.plain_text(*it), it->marker) ? std::string() : "<span class=\"ltx_tag ltx_tag_item\">" + label + "</span>";
    body_ += "<li class=\"ltx_item\" id=\"" + item_id + "\">" + tag_html + "<div class=\"ltx_para\" id=\"" + item_id +
             ".p1\"><p class=\"ltx_p\" id=\"" + item_id + ".p1.1\">" + inner + "</p></div>\n";
    push_block(item_id + ".p1.1", "p", std::string(core::text::trim(doc_.plain_text(*it))), std::nullopt,
               std::nullopt);
    if (it->self_ref) {
      auto found = child_groups_.find(*it->self_ref);
      if (found != child_groups_.end()) {
        for (const GroupItem* nested : found->second) render_list_guarded(*nested, depth + 1, on_path);
      }
    }
    item_open = true;
  }
  if (item_open) body_ += "</li>\n";
  body_ += "</" + tag + ">\n";
  if (gi) on_path[*gi] = false;
}

std::string Emitter::run_html_guarded(const TextItem& item, RunGuard& guard) {
  // A refused item returns without leave. Past this point both branches run on to the one leave at
  // the end; an early return added between them would break the pairing.
  if (!enter(item, guard)) return "";
  std::string out;
  if (!item.hyperlink) {
    std::string html = !item.children.empty() ? children_html_guarded(item, guard)
                                              : link_references(text::escape(text::tidy_spacing(item.text)));
    if (item.formatting && !html.empty()) {
      const Formatting& f = *item.formatting;
      // Wrapping goes from the inside out, so bold encloses italic and the sub or super element
      // encloses them all.
      if (f.strikethrough.value_or(false)) html = "<s>" + html + "</s>";
      if (f.underline.value_or(false)) html = "<u>" + html + "</u>";
      if (f.italic.value_or(false)) html = "<i>" + html + "</i>";
      if (f.bold.value_or(false)) html = "<b>" + html + "</b>";
      if (f.script && *f.script == "sub") {
        html = "<sub>" + html + "</sub>";
      } else if (f.script && *f.script == "super") {
        html = "<sup>" + html + "</sup>";
      }
    }
    out = std::move(html);
  } else {
    std::string inner = children_html_guarded(item, guard);
    if (core::text::is_blank(inner)) inner = text::escape(core::text::trim(text::tidy_spacing(item.text)));
    std::string url(core::text::trim(*item.hyperlink));
    // Other schemes and relative addresses get no link: the text stays and the address is dropped.
    if (url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:")) {
      out = "<a href=\"" + text::escape(url) + "\">" + inner + "</a>";
    } else {
      out = std::move(inner);
    }
  }
  leave(item, guard);
  return out;
}

}  // namespace vessa::paper_engine::emit
