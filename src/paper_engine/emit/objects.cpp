/*
 * Renders code listings, formulas, pictures and tables. Each method takes the next id, appends
 * markup to body_ and, where there is something to read, adds a block under the same id; formulas,
 * pictures and tables also get an entry in structure_. Image bytes go through push_asset, whose
 * address is then used in the markup. Ids follow the running counters, while labels prefer the
 * number found in the caption.
 */
#include <cmath>

#include "core/text.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/emit/floats.hpp"
#include "paper_engine/emit/table.hpp"

namespace vessa::paper_engine::emit {
namespace {

std::uint32_t to_pixels(double v) {
  // Converting a NaN or out-of-range double to an integer is undefined, so those cases are settled
  // before the cast. The cast cuts off the fraction: 99.9 gives 99.
  if (std::isnan(v) || v < 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::string extension_for(const std::string& media_type) {
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  return "png";
}

// Caption text without its label, and its number, for a figure or a table.
text::Caption float_caption(const DoclingDoc& doc, const std::vector<RefNode>& captions) {
  auto t = caption_text(doc, captions);
  // No number here makes the callers fall back to their running count for the label.
  if (!t) return text::Caption{std::nullopt, ""};
  return text::split_caption(*t);
}

}  // namespace

void Emitter::render_code(const TextItem& c) {
  std::string id = paragraph_id();
  std::string page = page_attr(c.prov);
  // Only the end is trimmed, because leading spaces are the first line's indentation. The block
  // text below is trimmed on both sides.
  body_ += "<div class=\"ltx_listing\" id=\"" + id + "\"" + page + "><pre>" +
           text::escape(core::text::trim_end(c.text)) + "</pre></div>\n";
  push_block(id, "p", std::string(core::text::trim(c.text)), std::nullopt, std::string("code"));
  if (auto caption = caption_text(doc_, c.captions)) {
    const std::string cap_id = unique_id(id + ".cap");
    body_ += "<div class=\"ltx_caption ltx_listing_caption\" id=\"" + cap_id + "\"" + page + ">" + text::escape(*caption) +
             "</div>\n";
    push_block(cap_id, "p", *caption, std::nullopt, std::string("caption"));
  }
}

void Emitter::render_float_notes(const std::vector<RefNode>& notes) {
  for (const auto& ref : notes) {
    // References that do not lead to a text item are skipped.
    if (const TextItem* t = doc_.text(ref)) render_footnote(*t);
  }
}

void Emitter::render_formula(const TextItem& q) {
  ++equation_count_;
  std::string id = "E" + std::to_string(equation_count_);
  // The original text is preferred for finding the number and for the readable body, while tex
  // comes from q.text alone.
  std::string source(core::text::trim(q.orig ? *q.orig : q.text));
  auto number = text::equation_number(source);
  std::string body = source;
  if (number) {
    std::string ending = "(" + *number + ")";
    // The number is cut from the body only when it stands at the very end: "a = b (3)" with number
    // 3 leaves "a = b", and the block text becomes "(3) a = b".
    if (body.ends_with(ending)) body = std::string(core::text::trim_end(body.substr(0, body.size() - ending.size())));
  }
  std::string_view trimmed_text = core::text::trim(q.text);
  std::optional<std::string> tex;
  if (!trimmed_text.empty()) tex = text::cut(trimmed_text, 1000);

  std::optional<FormulaImage> image;
  if (!q.prov.empty() && q.prov.front().page_no) {
    std::uint32_t p = *q.prov.front().page_no;
    auto page = doc_.pages.find(std::to_string(p));
    // The renderer needs a box and a page size, and calling an empty std::function would throw, so
    // all of them are checked. If one is missing, or the renderer returns nothing, the formula is
    // shown as text.
    if (page != doc_.pages.end() && page->second.size && q.prov.front().bbox && formula_renderer_) {
      FormulaRequest request{*q.prov.front().bbox, page->second.size->width, page->second.size->height, p};
      image = formula_renderer_(request);
    }
  }
  std::string page_attribute = page_attr(q.prov);

  std::string content;
  std::string number_cell;
  if (image) {
    // Only the bytes are moved out of image; its width and height are still read below.
    std::string url = push_asset("formula_" + std::to_string(equation_count_) + ".png", std::move(image->png));
    content = "<img src=\"" + url + "\" class=\"ltx_graphics ltx_formula_img\" alt=\"" + text::escape(body) +
              "\" width=\"" + std::to_string(image->width) + "\" height=\"" + std::to_string(image->height) + "\"/>";
  } else {
    // The number gets its own cell only beside text. For an image it appears in the structure and
    // the block text, not in a cell.
    content = text::escape(tex ? *tex : body);
    if (number) {
      number_cell =
          "<td rowspan=\"1\" colspan=\"1\" class=\"ltx_eqn_cell ltx_eqn_eqno ltx_align_right\"><span class=\"ltx_tag "
          "ltx_tag_equation\">(" +
          *number + ")</span></td>";
    }
  }
  body_ += "<table id=\"" + id + "\" class=\"ltx_equation ltx_eqn_table\"" + page_attribute +
           "><tbody class=\"ltx_tbody\"><tr class=\"ltx_tr\"><td rowspan=\"1\" colspan=\"1\" class=\"ltx_eqn_cell "
           "ltx_eqn_center_align\">" +
           content + "</td>" + number_cell + "</tr></tbody></table>\n";
  structure_.equations[id] = EquationItem{id, number, tex};
  std::string block_text = number ? "(" + *number + ") " + body : body;
  push_block(id, "p", block_text, std::nullopt, std::string("equation"));
}

void Emitter::render_picture(const PictureItem& g) {
  ++figure_count_;
  // A third picture captioned "Figure 7" has id F3 and label "Figure 7"; without a number in its
  // caption it is labelled "Figure 3". link_assets takes its targets from the layout's ids, so a
  // change to this scheme has to be matched there.
  std::string id = "F" + std::to_string(figure_count_);
  text::Caption caption = float_caption(doc_, g.captions);
  std::string label = "Figure " + caption.number.value_or(std::to_string(figure_count_));

  std::string image_markup;
  std::optional<std::string> url;
  if (g.image && g.image->uri) {
    auto decoded = text::decode_data_uri(*g.image->uri);
    // The figure is still written, with its caption but without an image, and url stays empty.
    if (!decoded) {
      warnings_.push_back("第 " + std::to_string(figure_count_) + " 张图片的数据无法解码");
    } else {
      url = push_asset("figure_" + std::to_string(figure_count_) + "." + extension_for(decoded->first),
                       std::move(decoded->second));
      std::uint32_t w = 0, h = 0;
      if (g.image->size) {
        w = to_pixels(g.image->size->width);
        h = to_pixels(g.image->size->height);
      }
      image_markup = "<img src=\"" + *url + "\" class=\"ltx_graphics\" id=\"" + id + ".g1\" alt=\"" +
                     text::escape(caption.text) + "\" width=\"" + std::to_string(w) + "\" height=\"" +
                     std::to_string(h) + "\" loading=\"lazy\"/>";
    }
  }
  std::string page = page_attr(g.prov);
  body_ += "<figure id=\"" + id + "\" class=\"ltx_figure\"" + page + ">\n" + image_markup +
           floats::caption_tag("ltx_tag_figure", label, caption.text) + "</figure>\n";

  std::optional<std::string> short_caption;
  // The page shows the full caption; the structure and the image block take the cut one.
  if (!caption.text.empty()) short_caption = text::cut(caption.text, 500);
  structure_.figures[id] = AssetItem{id, label, short_caption, url};
  // An image block carries src and alt, which push_block does not set, so it is filled in here.
  // Without an image the caption becomes a text block, and without either there is no block.
  if (url) {
    ReaderBlock b;
    b.id = id;
    b.type = "img";
    b.text = text::cut(caption.text, 500);
    b.src = url;
    b.alt = short_caption;
    blocks_.push_back(std::move(b));
  } else if (!caption.text.empty()) {
    push_block(id, "p", caption.text, std::nullopt, std::string("caption"));
  }
  // The notes come after the closing figure tag, so they follow the picture in the page.
  render_float_notes(g.footnotes);
}

void Emitter::render_table(const TableItem& b) {
  ++table_count_;
  std::string id = "T" + std::to_string(table_count_);
  text::Caption caption = float_caption(doc_, b.captions);
  std::string label = "Table " + caption.number.value_or(std::to_string(table_count_));
  // build_table receives null when the table has no data. grid is markup for the page, rows are
  // the lines for the block text.
  auto [grid, rows] = table::build_table(b.data ? &*b.data : nullptr);
  std::string table_markup =
      grid.empty() ? std::string() : "<table class=\"ltx_tabular ltx_centering\" id=\"" + id + ".1\">\n" + grid + "</table>\n";
  std::string page = page_attr(b.prov);
  body_ += "<figure id=\"" + id + "\" class=\"ltx_table\"" + page + ">\n" +
           floats::caption_tag("ltx_tag_table", label, caption.text) + table_markup + "</figure>\n";

  std::optional<std::string> short_caption;
  if (!caption.text.empty()) short_caption = text::cut(caption.text, 500);
  structure_.tables[id] = AssetItem{id, label, short_caption, std::nullopt};
  // The label is kept even without a caption, so the block is not empty. A captioned table starts
  // as "Table 2: Results", followed by one line for each row.
  std::string block_text = caption.text.empty() ? label : label + ": " + caption.text;
  if (!rows.empty()) {
    for (const auto& row : rows) block_text += "\n" + row;
  }
  push_block(id, "p", block_text, std::nullopt, std::string("table"));
  render_float_notes(b.footnotes);
}

}  // namespace vessa::paper_engine::emit
