#include "core/text.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/regex.hpp"

namespace vessa::paper_engine::emit {
namespace {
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
constexpr std::uint32_t kListDepthLimit = 4;
}  // namespace

void Emitter::render_paragraph(const TextItem& item) { render_paragraph_at(item, 0); }

void Emitter::render_paragraph_at(const TextItem& item, std::uint32_t run_in_depth) {
  std::string t = doc_.plain_text(item);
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
  if (!mark) {
    inner = inline_html(item);
    if (core::text::is_blank(inner)) return;
    block_text = trimmed;
  } else if (mark->kind == text::DetachedMark::Kind::Leading) {
    inner = "<span class=\"ltx_tag ltx_role_footnote\">" + mark->mark + "</span> " +
            link_references(text::escape(mark->rest));
    block_text = mark->mark + " " + mark->rest;
  } else {
    inner = link_references(text::escape(mark->before)) + "<sup class=\"ltx_tag ltx_tag_note\">" + mark->mark +
            "</sup>" + mark->punctuation;
    block_text = mark->before + "[" + mark->mark + "]" + mark->punctuation;
  }
  std::string id = paragraph_id();
  std::string page = page_attr(item.prov);
  body_ += "<div class=\"ltx_para\" id=\"" + id + "\"" + page + "><p class=\"ltx_p\" id=\"" + id + ".1\">" + inner +
           "</p></div>\n";
  push_block(id, "p", block_text, std::nullopt, std::nullopt);
}

void Emitter::render_footnote(const TextItem& item) {
  std::string t = doc_.plain_text(item);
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
  std::string page = page_attr(item.prov);
  std::string tag = mark ? "<sup class=\"ltx_tag ltx_tag_note\">" + *mark + "</sup> " : std::string();
  body_ += "<div class=\"ltx_para ltx_role_footnote\" id=\"" + id + "\"" + page + "><p class=\"ltx_p\" id=\"" + id +
           ".1\">" + tag + link_references(text::escape(body)) + "</p></div>\n";
  std::string block_text;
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
  std::vector<bool> on_path(doc_.groups.size(), false);
  render_list_guarded(group, depth, on_path);
}

void Emitter::render_list_guarded(const GroupItem& group, std::uint32_t depth, std::vector<bool>& on_path) {
  if (depth > kListDepthLimit) return;
  // A list nested inside one of its own items would otherwise repeat itself down to the depth limit.
  auto gi = doc_.index_of(group);
  if (gi && on_path[*gi]) return;
  auto items = doc_.list_item_texts(group.children);
  if (items.empty()) return;
  if (gi) on_path[*gi] = true;
  ++list_count_;
  std::string list_id = "I" + std::to_string(list_count_);
  bool ordered = false;
  for (const TextItem* it : items) {
    if (it->enumerated.value_or(false)) ordered = true;
    if (it->marker && ordered_marker_re().is_match(core::text::trim(*it->marker))) ordered = true;
  }
  std::string tag = ordered ? "ol" : "ul";
  std::string cls = ordered ? "ltx_enumerate" : "ltx_itemize";
  body_ += "<" + tag + " class=\"" + cls + "\" id=\"" + list_id + "\"" + page_attr(items.front()->prov) + ">\n";
  std::uint32_t k = 0;
  for (const TextItem* it : items) {
    ++k;
    std::string item_id = list_id + ".i" + std::to_string(k);
    std::string label;
    if (ordered) {
      label = std::to_string(k) + ".";
    } else {
      label = it->marker ? *it->marker : std::string("\u2022");
    }
    label = text::escape(core::text::trim(label));
    std::string inner = inline_html(*it);
    body_ += "<li class=\"ltx_item\" id=\"" + item_id + "\"><span class=\"ltx_tag ltx_tag_item\">" + label +
             "</span><div class=\"ltx_para\" id=\"" + item_id + ".p1\"><p class=\"ltx_p\" id=\"" + item_id + ".p1.1\">" +
             inner + "</p></div>\n";
    push_block(item_id + ".p1.1", "p", std::string(core::text::trim(doc_.plain_text(*it))), std::nullopt,
               std::nullopt);
    if (it->self_ref) {
      auto found = child_groups_.find(*it->self_ref);
      if (found != child_groups_.end()) {
        for (const GroupItem* nested : found->second) render_list_guarded(*nested, depth + 1, on_path);
      }
    }
    body_ += "</li>\n";
  }
  body_ += "</" + tag + ">\n";
  if (gi) on_path[*gi] = false;
}

std::string Emitter::run_html_guarded(const TextItem& item, RunGuard& guard) {
  if (!enter(item, guard)) return "";
  std::string out;
  if (!item.hyperlink) {
    std::string html = !item.children.empty() ? children_html_guarded(item, guard)
                                              : link_references(text::escape(text::tidy_spacing(item.text)));
    if (item.formatting && !html.empty()) {
      const Formatting& f = *item.formatting;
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
