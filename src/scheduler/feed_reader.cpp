#include "scheduler/feed_reader.hpp"

#include "core/text.hpp"

namespace vessa::scheduler {
namespace {

constexpr std::size_t kSnippetBytes = 300;

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// Calls `each` with the text of every <open…close> block, left to right.
template <class F>
void for_each_block(std::string_view body, std::string_view open, std::string_view close, F&& each) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = body.find(open, pos);
    if (start == std::string_view::npos) return;
    std::size_t end = body.find(close, start);
    if (end == std::string_view::npos) return;
    end += close.size();
    each(body.substr(start, end - start));
    pos = end;
  }
}

std::string atom_link(std::string_view entry) {
  std::string link;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = entry.find("<link ", pos);
    if (start == std::string_view::npos) break;
    std::size_t close = entry.find('>', start);
    if (close == std::string_view::npos) break;
    std::string_view tag = entry.substr(start, close - start);
    pos = close + 1;
    std::size_t href = tag.find("href=\"");
    if (href == std::string_view::npos) continue;
    std::size_t quote = tag.find('"', href + 6);
    if (quote == std::string_view::npos) continue;
    std::string value(tag.substr(href + 6, quote - href - 6));
    if (tag.find("rel=\"alternate\"") != std::string_view::npos) return value;
    if (link.empty()) link = std::move(value);
  }
  return link;
}

void push_item(std::vector<ParsedFeedItem>& out, std::string title, std::string link, const std::string& description,
               std::string author, std::string published) {
  if (link.empty()) return;
  ParsedFeedItem item;
  item.title = title.empty() ? "(untitled)" : std::move(title);
  item.link = std::move(link);
  item.snippet = truncate_snippet(strip_html_tags(description));
  item.author = std::move(author);
  if (!published.empty()) item.published_at = std::move(published);
  out.push_back(std::move(item));
}

}  // namespace

std::string extract_tag_content(std::string_view markup, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string cdata_open = open + "<![CDATA[";
  if (std::size_t at = markup.find(cdata_open); at != std::string_view::npos) {
    std::size_t from = at + cdata_open.size();
    if (std::size_t end = markup.find("]]>", from); end != std::string_view::npos) {
      return trimmed(markup.substr(from, end - from));
    }
  }
  std::size_t at = markup.find(open);
  if (at == std::string_view::npos) return {};
  std::size_t from = at + open.size();
  std::size_t end = markup.find("</" + std::string(tag) + ">", from);
  if (end == std::string_view::npos) return {};
  return trimmed(markup.substr(from, end - from));
}

std::string strip_html_tags(std::string_view text) {
  std::string plain;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      plain += c;
    }
  }
  plain = replace_all(std::move(plain), "&nbsp;", " ");
  plain = replace_all(std::move(plain), "&amp;", "&");
  plain = replace_all(std::move(plain), "&lt;", "<");
  plain = replace_all(std::move(plain), "&gt;", ">");
  plain = replace_all(std::move(plain), "&quot;", "\"");
  // Runs of Unicode white space become one space.
  std::u32string chars = core::text::decode_utf8(plain);
  std::string out;
  bool space = false;
  for (char32_t c : chars) {
    if (core::text::is_white_space(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    core::text::append_utf8(out, c);
  }
  return trimmed(out);
}

std::string truncate_snippet(std::string_view text) {
  if (text.size() <= kSnippetBytes) return std::string(text);
  std::size_t cut = kSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::vector<ParsedFeedItem> extract_feed_items(std::string_view body) {
  std::vector<ParsedFeedItem> out;
  const bool atom = body.find("<feed") != std::string_view::npos &&
                    (body.find("xmlns=\"http://www.w3.org/2005/Atom\"") != std::string_view::npos ||
                     body.find("<entry") != std::string_view::npos);
  if (atom) {
    for_each_block(body, "<entry", "</entry>", [&](std::string_view entry) {
      std::string summary = extract_tag_content(entry, "summary");
      std::string content = extract_tag_content(entry, "content");
      std::string updated = extract_tag_content(entry, "updated");
      std::string published = extract_tag_content(entry, "published");
      std::string author;
      if (std::size_t a = entry.find("<author"); a != std::string_view::npos) {
        if (std::size_t b = entry.find("</author>", a); b != std::string_view::npos) {
          author = extract_tag_content(entry.substr(a, b - a), "name");
        }
      }
      push_item(out, extract_tag_content(entry, "title"), atom_link(entry), summary.empty() ? content : summary,
                std::move(author), published.empty() ? updated : published);
    });
    return out;
  }
  for_each_block(body, "<item", "</item>", [&](std::string_view item) {
    std::string description = extract_tag_content(item, "description");
    if (description.empty()) description = extract_tag_content(item, "content:encoded");
    std::string author = extract_tag_content(item, "dc:creator");
    if (author.empty()) author = extract_tag_content(item, "author");
    push_item(out, extract_tag_content(item, "title"), extract_tag_content(item, "link"), description,
              std::move(author), extract_tag_content(item, "pubDate"));
  });
  return out;
}

}  // namespace vessa::scheduler
