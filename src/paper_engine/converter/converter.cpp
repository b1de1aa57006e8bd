/*
 * Reads a PDF into an analysed list of blocks and turns that into a Docling document, as JSON text
 * or as objects. Pages come in order from a reader whose helper threads work ahead; those without
 * usable text go to the recogniser, and the whole lot is then laid out by analyse. Three walks
 * over the blocks (a JSON tree, text written directly, objects in memory) follow the same rules.
 * References such as "#/texts/3" are positions in flat lists, so the walks have to add items in
 * the same order; a change to one belongs in the others too.
 */
#include "paper_engine/converter/converter.hpp"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "paper_engine/converter/recognise.hpp"

namespace vessa::paper_engine::converter {
namespace {

using Json = nlohmann::ordered_json;

Json ref_to(const std::string& r) { return Json{{"$ref", r}}; }

// Says where a block lies on its page. Page numbers count from 1, and one outside the known sizes
// takes a height of 0 instead of reading past the list. The span runs to the length in bytes, not
// in characters.
Json prov(const Block& b, const std::vector<std::pair<double, double>>& sizes, std::size_t chars) {
  const double h = b.page_no >= 1 && b.page_no <= sizes.size() ? sizes[b.page_no - 1].second : 0;
  // Boxes are measured from the top of the page and the output from the bottom, so both edges are
  // flipped: on a page 800 high, t=100 and b=150 become 700 and 650.
  Json bbox = {{"l", b.box.l}, {"t", h - b.box.t}, {"r", b.box.r}, {"b", h - b.box.b}, {"coord_origin", "BOTTOMLEFT"}};
  return Json::array({Json{{"page_no", b.page_no}, {"bbox", bbox}, {"charspan", Json::array({0, chars})}}});
}

}  // namespace

namespace {

// The JSON tree's way: slower, kept for text that is not UTF-8, whose bytes its writer replaces.
std::string document_json_tree(const AnalysedDoc& doc) {
  Json texts = Json::array(), groups = Json::array(), pictures = Json::array(), tables = Json::array();
  Json body = Json::array(), furniture = Json::array();
  std::vector<std::optional<std::string>> self(doc.blocks.size());
  // Appends one text and returns its reference. The number is the list's size before the append,
  // so the first is "#/texts/0"; the caller puts the reference into whichever list holds the text.
  auto add_text = [&](const Block& b, const std::string& parent) {
    const std::string me = "#/texts/" + std::to_string(texts.size());
    const bool furn = b.label == "page_header" || b.label == "page_footer";
    Json t = {{"self_ref", me}, {"parent", ref_to(parent)}, {"children", Json::array()},
              {"content_layer", furn ? "furniture" : "body"}, {"label", b.label},
              {"prov", prov(b, doc.page_sizes, b.text.size())}, {"orig", b.text}, {"text", b.text}};
    if (b.label == "section_header") t["level"] = b.level;
    if (b.label == "list_item") {
      t["enumerated"] = b.enumerated;
      t["marker"] = b.marker.value_or("");
    }
    texts.push_back(std::move(t));
    return me;
  };
  // Captions are written with their float, which may come before or after them.
  std::optional<std::size_t> open_list;
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
    const Block& b = doc.blocks[i];
    if (b.is_caption_of_float) continue;
    // Any other block closes the open list, a page footer too, so items on both sides of it fall
    // into two groups. A caption does not, because it was skipped on the line above.
    if (b.label != "list_item") open_list.reset();
    if (b.label == "page_header" || b.label == "page_footer") {
      furniture.push_back(ref_to(add_text(b, "#/furniture")));
    } else if (b.label == "list_item") {
      // The group is made at its first item, and its reference enters the body there, which keeps
      // the list at its place in the reading order.
      if (!open_list) {
        open_list = groups.size();
        const std::string me = "#/groups/" + std::to_string(groups.size());
        groups.push_back(Json{{"self_ref", me}, {"parent", ref_to("#/body")}, {"children", Json::array()},
                              {"content_layer", "body"}, {"name", "list"}, {"label", "list"}});
        body.push_back(ref_to(me));
      }
      const std::string group_ref = "#/groups/" + std::to_string(*open_list);
      groups[*open_list]["children"].push_back(ref_to(add_text(b, group_ref)));
    } else if (b.label == "picture" || b.label == "table") {
      const bool picture = b.label == "picture";
      const std::string me = std::string(picture ? "#/pictures/" : "#/tables/") + std::to_string(picture ? pictures.size() : tables.size());
      Json item = {{"self_ref", me}, {"parent", ref_to("#/body")}, {"children", Json::array()}, {"content_layer", "body"},
                   {"label", b.label}, {"prov", prov(b, doc.page_sizes, 0)}, {"captions", Json::array()}};
      // The caption's text hangs under the float, not the body. An index past the last block is
      // passed over, leaving the captions empty.
      if (b.caption && *b.caption < doc.blocks.size()) item["captions"].push_back(ref_to(add_text(doc.blocks[*b.caption], me)));
      if (picture) {
        if (b.image_png) {
          // Lengths are in units of 72 to the inch, so a scale of 2 gives 144 dpi, and a box 100
          // wide is an image 200 wide.
          item["image"] = Json{{"mimetype", "image/png"}, {"dpi", std::lround(72 * b.image_scale)},
                               {"size", {{"width", b.box.width() * b.image_scale}, {"height", b.box.height() * b.image_scale}}},
                               {"uri", "data:image/png;base64," + core::base64_encode(*b.image_png)}};
        }
        pictures.push_back(std::move(item));
      } else {
        Json cells = Json::array();
        for (const auto& c : b.cells) {
          // End offsets are exclusive: a cell in column 2 spanning 3 columns starts at 2 and ends
          // at 5. Rows are not merged, so a cell ends one row after it starts.
          cells.push_back(Json{{"row_span", 1}, {"col_span", c.col_span}, {"start_row_offset_idx", c.row},
                               {"end_row_offset_idx", c.row + 1}, {"start_col_offset_idx", c.col},
                               {"end_col_offset_idx", c.col + c.col_span}, {"text", c.text}, {"column_header", c.header},
                               {"row_header", false}});
        }
        item["data"] = Json{{"table_cells", cells}, {"num_rows", b.rows}, {"num_cols", b.cols}};
        tables.push_back(std::move(item));
      }
      body.push_back(ref_to(me));
    } else {
      body.push_back(ref_to(add_text(b, "#/body")));
    }
  }
  Json pages = Json::object();
  for (std::size_t p = 0; p < doc.page_sizes.size(); ++p) {
    // The keys are page numbers as text. The ordered JSON type keeps them as inserted, so "10"
    // follows "9" and not "1".
    pages[std::to_string(p + 1)] = Json{{"size", {{"width", doc.page_sizes[p].first}, {"height", doc.page_sizes[p].second}}},
                                        {"page_no", p + 1}};
  }
  Json out = {{"schema_name", "DoclingDocument"},
              {"version", "1.10.0"},
              {"name", "paper"},
              {"origin", {{"mimetype", "application/pdf"}, {"filename", "paper.pdf"}}},
              {"furniture", {{"self_ref", "#/furniture"}, {"children", furniture}, {"content_layer", "furniture"}, {"name", "_root_"}, {"label", "unspecified"}}},
              {"body", {{"self_ref", "#/body"}, {"children", body}, {"content_layer", "body"}, {"name", "_root_"}, {"label", "unspecified"}}},
              {"groups", groups},
              {"texts", texts},
              {"pictures", pictures},
              {"tables", tables},
              {"pages", pages}};
  // With the replace handler, bytes that are not UTF-8 come out as U+FFFD; the library's default
  // would throw on them.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A document reference, {"$ref": "#/texts/0"}.
core::json::CompactText& ref(core::json::CompactText& j, std::string_view r) { return j.raw("{\"$ref\":").str(r).raw("}"); }

// One member of a list being written: a comma before all but the first.
void next_in(std::string& list) {
  if (!list.empty()) list += ',';
}

// Decides which writer to_document_json uses. It looks at the block fields that carry text from
// the pages; another such field added to the writers has to be checked here as well, or its bytes
// would reach the direct writer unexamined.
bool all_utf8(const AnalysedDoc& doc) {
  for (const Block& b : doc.blocks) {
    if (!core::text::is_valid_utf8(b.text) || (b.marker && !core::text::is_valid_utf8(*b.marker))) return false;
    for (const auto& c : b.cells) {
      if (!core::text::is_valid_utf8(c.text)) return false;
    }
  }
  return true;
}

}  // namespace

// Writes the JSON straight into strings, without building a tree. Members have to stay in the
// order in which the tree's writer inserts them.
std::string to_document_json(const AnalysedDoc& doc) {
  if (!all_utf8(doc)) return document_json_tree(doc);
  // The collections are written apart, in the order the tree's writer fills them, and joined.
  std::string texts, pictures, tables, body, furniture;
  // Kept as separate strings because a group's frame is written only at the end; the index is the
  // group's number in its reference.
  std::vector<std::string> groups;  // each list's members
  std::size_t text_count = 0, picture_count = 0, table_count = 0;
  auto prov = [&](core::json::CompactText& j, const Block& b, std::uint64_t chars) {
    const double h = b.page_no >= 1 && b.page_no <= doc.page_sizes.size() ? doc.page_sizes[b.page_no - 1].second : 0;
    j.raw("[{\"page_no\":").num(std::uint64_t{b.page_no}).raw(",\"bbox\":{\"l\":").num(b.box.l).raw(",\"t\":").num(h - b.box.t);
    j.raw(",\"r\":").num(b.box.r).raw(",\"b\":").num(h - b.box.b).raw(",\"coord_origin\":\"BOTTOMLEFT\"},\"charspan\":[0,");
    j.num(chars).raw("]}]");
  };
  // The texts are one growing string here, so a count stands in for the list's size. It is raised
  // as the reference is made, so the number is taken even before the item is written.
  auto add_text = [&](const Block& b, const std::string& parent) {
    std::string me = "#/texts/" + std::to_string(text_count++);
    const bool furn = b.label == "page_header" || b.label == "page_footer";
    next_in(texts);
    core::json::CompactText j(texts);
    j.raw("{\"self_ref\":").str(me).raw(",\"parent\":");
    ref(j, parent).raw(",\"children\":[],\"content_layer\":");
    j.str(furn ? "furniture" : "body").raw(",\"label\":").str(b.label).raw(",\"prov\":");
    prov(j, b, b.text.size());
    j.raw(",\"orig\":").str(b.text).raw(",\"text\":").str(b.text);
    if (b.label == "section_header") j.raw(",\"level\":").num(std::uint64_t{b.level});
    if (b.label == "list_item") j.raw(",\"enumerated\":").boolean(b.enumerated).raw(",\"marker\":").str(b.marker.value_or(""));
    j.raw("}");
    return me;
  };
  auto ref_in = [](std::string& list, const std::string& r) {
    next_in(list);
    core::json::CompactText j(list);
    ref(j, r);
  };
  std::optional<std::size_t> open_list;
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
    const Block& b = doc.blocks[i];
    if (b.is_caption_of_float) continue;
    if (b.label != "list_item") open_list.reset();
    if (b.label == "page_header" || b.label == "page_footer") {
      ref_in(furniture, add_text(b, "#/furniture"));
    } else if (b.label == "list_item") {
      if (!open_list) {
        open_list = groups.size();
        // The body's reference uses the size before the new group is added, which is the index
        // that group then gets.
        ref_in(body, "#/groups/" + std::to_string(groups.size()));
        groups.emplace_back();
      }
      const std::string group_ref = "#/groups/" + std::to_string(*open_list);
      std::string item = add_text(b, group_ref);
      ref_in(groups[*open_list], item);
    } else if (b.label == "picture" || b.label == "table") {
      const bool picture = b.label == "picture";
      const std::string me = std::string(picture ? "#/pictures/" : "#/tables/") + std::to_string(picture ? picture_count++ : table_count++);
      std::string captions;
      // The caption's own text goes into the texts at once, while its reference waits in a string
      // until the item reaches its captions member. Without a caption the string stays empty and
      // the member is an empty array.
      if (b.caption && *b.caption < doc.blocks.size()) ref_in(captions, add_text(doc.blocks[*b.caption], me));
      std::string& list = picture ? pictures : tables;
      // The comma has to go in before the item's first bytes, since it is judged by whether the
      // list is still empty.
      next_in(list);
      core::json::CompactText j(list);
      j.raw("{\"self_ref\":").str(me).raw(",\"parent\":{\"$ref\":\"#/body\"},\"children\":[],\"content_layer\":\"body\",\"label\":");
      j.str(b.label).raw(",\"prov\":");
      prov(j, b, 0);
      j.raw(",\"captions\":[").raw(captions).raw("]");
      if (picture && b.image_png) {
        j.raw(",\"image\":{\"mimetype\":\"image/png\",\"dpi\":").num(std::int64_t{std::lround(72 * b.image_scale)});
        j.raw(",\"size\":{\"width\":").num(b.box.width() * b.image_scale).raw(",\"height\":").num(b.box.height() * b.image_scale);
        // Base64 has no character that JSON escapes, so the image is written raw, between quotes
        // that are part of the literals around it.
        j.raw("},\"uri\":\"data:image/png;base64,").raw(core::base64_encode(*b.image_png)).raw("\"}");
      }
      if (!picture) {
        j.raw(",\"data\":{\"table_cells\":[");
        for (std::size_t c = 0; c < b.cells.size(); ++c) {
          const Cell& cell = b.cells[c];
          if (c > 0) j.raw(",");
          j.raw("{\"row_span\":1,\"col_span\":").num(std::uint64_t{cell.col_span}).raw(",\"start_row_offset_idx\":").num(std::uint64_t{cell.row});
          // The row is widened to 64 bits before 1 is added, so the sum cannot wrap in the cell's
          // own narrower type.
          j.raw(",\"end_row_offset_idx\":").num(std::uint64_t{cell.row} + 1).raw(",\"start_col_offset_idx\":").num(std::uint64_t{cell.col});
          j.raw(",\"end_col_offset_idx\":").num(std::uint64_t{cell.col} + cell.col_span).raw(",\"text\":").str(cell.text);
          j.raw(",\"column_header\":").boolean(cell.header).raw(",\"row_header\":false}");
        }
        j.raw("],\"num_rows\":").num(std::uint64_t{b.rows}).raw(",\"num_cols\":").num(std::uint64_t{b.cols}).raw("}");
      }
      j.raw("}");
      ref_in(body, me);
    } else {
      ref_in(body, add_text(b, "#/body"));
    }
  }
  std::string out;
  // Only an estimate that saves regrowing: 1024 bytes for the fixed parts and 160 a page. The
  // groups' members are not counted, and the string still grows if it needs more.
  out.reserve(texts.size() + pictures.size() + tables.size() + body.size() + furniture.size() + 1024 + 160 * doc.page_sizes.size());
  core::json::CompactText j(out);
  j.raw("{\"schema_name\":\"DoclingDocument\",\"version\":\"1.10.0\",\"name\":\"paper\",\"origin\":{\"mimetype\":");
  j.raw("\"application/pdf\",\"filename\":\"paper.pdf\"},\"furniture\":{\"self_ref\":\"#/furniture\",\"children\":[").raw(furniture);
  j.raw("],\"content_layer\":\"furniture\",\"name\":\"_root_\",\"label\":\"unspecified\"},\"body\":{\"self_ref\":\"#/body\",");
  j.raw("\"children\":[").raw(body).raw("],\"content_layer\":\"body\",\"name\":\"_root_\",\"label\":\"unspecified\"},\"groups\":[");
  // The groups get their frames now that their members are complete; each one's reference is
  // rebuilt from its position, matching the one given to the body earlier.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) j.raw(",");
    j.raw("{\"self_ref\":").str("#/groups/" + std::to_string(g)).raw(",\"parent\":{\"$ref\":\"#/body\"},\"children\":[").raw(groups[g]);
    j.raw("],\"content_layer\":\"body\",\"name\":\"list\",\"label\":\"list\"}");
  }
  j.raw("],\"texts\":[").raw(texts).raw("],\"pictures\":[").raw(pictures).raw("],\"tables\":[").raw(tables).raw("],\"pages\":{");
  for (std::size_t p = 0; p < doc.page_sizes.size(); ++p) {
    if (p > 0) j.raw(",");
    j.str(std::to_string(p + 1)).raw(":{\"size\":{\"width\":").num(doc.page_sizes[p].first).raw(",\"height\":").num(doc.page_sizes[p].second);
    j.raw("},\"page_no\":").num(std::uint64_t{p + 1}).raw("}");
  }
  j.raw("}}");
  return out;
}

// Takes the tree's way whatever the text, where to_document_json does so only for text that is not
// UTF-8.
std::string document_json_by_tree(const AnalysedDoc& doc) { return document_json_tree(doc); }

// Builds as objects what the JSON would say, with no writing and parsing between. It returns
// nothing when a text or number would not come through JSON unchanged.
std::optional<DoclingDoc> to_document(const AnalysedDoc& doc) {
  // What the JSON would change or refuse: its writer replaces bytes that are not UTF-8 and writes
  // a number that is not finite as null, which its reading refuses.
  bool faithful = true;
  // Passes its argument through and notes whether it is valid UTF-8. Once the flag is false it
  // stays false; the walk goes on regardless and the verdict falls at the end.
  auto text = [&](const std::string& t) -> const std::string& {
    faithful = faithful && core::text::is_valid_utf8(t);
    return t;
  };
  auto number = [&](double v) {
    faithful = faithful && std::isfinite(v);
    return v;
  };
  DoclingDoc out;
  out.name = "paper";
  auto ref_to = [](std::string r) { return RefNode{std::move(r)}; };
  // The same flip from top to bottom as in the JSON, with the finite check made on the flipped
  // values, so a page height that is not finite is caught too.
  auto prov = [&](const Block& b) {
    const double h = b.page_no >= 1 && b.page_no <= doc.page_sizes.size() ? doc.page_sizes[b.page_no - 1].second : 0;
    return std::vector<Provenance>{
        Provenance{b.page_no, BBox{number(b.box.l), number(h - b.box.t), number(b.box.r), number(h - b.box.b), "BOTTOMLEFT"}}};
  };
  auto add_text = [&](const Block& b, const std::string& parent) {
    std::string me = "#/texts/" + std::to_string(out.texts.size());
    const bool furn = b.label == "page_header" || b.label == "page_footer";
    TextItem t;
    t.self_ref = me;
    t.parent = ref_to(parent);
    t.content_layer = furn ? "furniture" : "body";
    t.label = b.label;
    t.prov = prov(b);
    t.orig = text(b.text);
    // Not checked again, being the same string as the line before.
    t.text = b.text;
    if (b.label == "section_header") t.level = b.level;
    if (b.label == "list_item") {
      t.enumerated = b.enumerated;
      // The default makes a temporary string, and the check returns a reference to it. That is
      // good only until the statement ends, so the value has to be copied here and the reference
      // not kept.
      t.marker = text(b.marker.value_or(""));
    }
    out.texts.push_back(std::move(t));
    return me;
  };
  std::optional<std::size_t> open_list;
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
    const Block& b = doc.blocks[i];
    if (b.is_caption_of_float) continue;
    if (b.label != "list_item") open_list.reset();
    if (b.label == "page_header" || b.label == "page_footer") {
      // The reference is dropped: headers and footers stand among the texts, marked by their layer
      // and parent, but no list of furniture is filled.
      add_text(b, "#/furniture");
    } else if (b.label == "list_item") {
      if (!open_list) {
        open_list = out.groups.size();
        std::string me = "#/groups/" + std::to_string(out.groups.size());
        // The name is copied into the group first, because the next line moves it away.
        out.groups.push_back(GroupItem{"list", "list", me, ref_to("#/body"), {}});
        out.body.children.push_back(ref_to(std::move(me)));
      }
      const std::string group_ref = "#/groups/" + std::to_string(*open_list);
      std::string item = add_text(b, group_ref);
      out.groups[*open_list].children.push_back(ref_to(std::move(item)));
    } else if (b.label == "picture" || b.label == "table") {
      const bool picture = b.label == "picture";
      std::string me = std::string(picture ? "#/pictures/" : "#/tables/") +
                       std::to_string(picture ? out.pictures.size() : out.tables.size());
      std::vector<RefNode> captions;
      // Runs while the float's reference is still whole; it is moved into the body's children only
      // at the end of this branch.
      if (b.caption && *b.caption < doc.blocks.size()) captions.push_back(ref_to(add_text(doc.blocks[*b.caption], me)));
      if (picture) {
        PictureItem item{prov(b), std::move(captions), {}, std::nullopt};
        if (b.image_png) {
          // The sizes are checked after scaling, so a scale that is not finite counts against the
          // document as well.
          item.image = ImageRef{"image/png", ImageSize{number(b.box.width() * b.image_scale), number(b.box.height() * b.image_scale)},
                                "data:image/png;base64," + core::base64_encode(*b.image_png)};
        }
        out.pictures.push_back(std::move(item));
      } else {
        TableData data;
        for (const auto& c : b.cells) {
          data.table_cells.push_back(TableCell{1, c.col_span, c.row, c.col, text(c.text), c.header, false});
        }
        data.num_rows = b.rows;
        data.num_cols = b.cols;
        out.tables.push_back(TableItem{prov(b), std::move(captions), {}, std::move(data)});
      }
      out.body.children.push_back(ref_to(std::move(me)));
    } else {
      out.body.children.push_back(ref_to(add_text(b, "#/body")));
    }
  }
  for (std::size_t p = 0; p < doc.page_sizes.size(); ++p) {
    out.pages[std::to_string(p + 1)] = PageSize{static_cast<std::uint32_t>(p + 1),
                                                ImageSize{number(doc.page_sizes[p].first), number(doc.page_sizes[p].second)}};
  }
  // A single bad text or number gives up the whole document, never a part of it.
  if (!faithful) return std::nullopt;
  return out;
}

namespace {

// "1、2、5" for a few pages; a long run is cut after ten.
std::string page_list(const std::vector<std::uint32_t>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size() && i < 10; ++i) out += (i ? "、" : "") + std::to_string(pages[i]);
  // The count covers the pages already listed: twelve pages show the first ten and then "等 12 页".
  if (pages.size() > 10) out += " 等 " + std::to_string(pages.size()) + " 页";
  return out;
}

// Reads the pages of a PDF ahead of the converting thread on helper threads, each with the file
// opened for itself, and hands them over in page order. A page is read on its own, whatever thread
// reads it, so the words are the same as read one after the other. Pages are read at most a few
// ahead of the one being taken, and none once the reader is stopped.
class PageReader {
 public:
  // A document of one page gets no helpers, and there are never more helpers than pages: 3 pages
  // with 8 threads allowed start 3.
  PageReader(const PdfFile& pdf, std::uint32_t total, unsigned threads) : pdf_(pdf), total_(total), slots_(total) {
    const unsigned wanted = std::min<unsigned>(threads, total > 1 ? total : 0);
    // Each helper opens the file for itself, so the openings run side by side while the
    // converting thread reads the first page. A helper whose opening fails claims no page: the
    // pages left are read by the converting thread.
    for (unsigned i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this] {
          std::optional<core::Result<std::unique_ptr<PdfFile>>> own;
          // An exception that leaves a thread's function ends the program, so one thrown while
          // opening is treated as a failed opening.
          try {
            own.emplace(pdf_.reopen());
          } catch (const std::exception&) {
            return;
          }
          // The opened file belongs to this thread's function and so stays open until the reading
          // loop returns.
          if (*own) run(***own);
        });
      } catch (const std::system_error&) {
        // The system would not start another thread; the ones already running are enough to go on
        // with, and so is none.
        break;
      }
    }
  }
  ~PageReader() { stop(); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // Page `p` (counted from 1), in order.
  PageText take(std::uint32_t p) {
    std::unique_lock lock(mutex_);
    // Moves the window the helpers may read in: once page 3 is asked for, pages up to 11 can be
    // claimed.
    taken_ = p;
    wake_.notify_all();
    if (threads_.empty() || (!slots_[p - 1] && next_ <= p)) {
      // Not claimed by a helper: read here (no helper, or all of them behind).
      if (next_ <= p) next_ = p + 1;
      lock.unlock();
      return pdf_.read_page(p);
    }
    // While a helper reads it, this thread reads the next page no one has claimed rather than
    // wait: the helpers and this thread share the reading to its end.
    while (true) {
      // Wakes for the page itself or for something useful to do meanwhile. Without the second
      // condition this thread would sit idle behind a slow page.
      done_.wait(lock, [&] { return slots_[p - 1].has_value() || claimable(); });
      if (slots_[p - 1]) break;
      // Claimed under the lock, so no helper takes the same page. It lies after p, since p is
      // already claimed when this loop is reached.
      const std::uint32_t q = next_++;
      lock.unlock();
      PageText ahead = pdf_.read_page(q);
      lock.lock();
      // Nobody needs waking: this thread is the one that waits for finished pages, and it looks at
      // the slots again next.
      slots_[q - 1] = std::move(ahead);
    }
    PageText page = std::move(*slots_[p - 1]);
    // Moving out leaves the slot engaged, so it is cleared by hand. A page can be taken once;
    // asked for again, it would be waited for though no one will read it.
    slots_[p - 1].reset();
    return page;
  }

  // Ends the helpers and waits for them; one in the middle of a page finishes it first. The lock
  // is released before joining, because that helper needs it to store its page. A second call
  // finds nothing joinable and does no harm.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      wake_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // Bounds how many finished pages can pile up in memory when the converting thread is slower than
  // the helpers.
  static constexpr std::uint32_t kAhead = 8;

  // A page is left to claim, no further ahead than allowed (under mutex_).
  bool claimable() const { return next_ <= total_ && next_ <= taken_ + kAhead; }

  // A helper's loop: claim the next page under the lock, read it without the lock so that others
  // can work, then store it under the lock again. It ends when stopped or when no page is left to
  // claim.
  void run(const PdfFile& file) {
    while (true) {
      std::uint32_t p;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopped_ || next_ > total_ || next_ <= taken_ + kAhead; });
        if (stopped_ || next_ > total_) return;
        p = next_++;
      }
      PageText page = file.read_page(p);
      std::lock_guard lock(mutex_);
      slots_[p - 1] = std::move(page);
      done_.notify_all();
    }
  }

  // Only a reference, so the file has to outlive the reader. The converting thread reads through
  // it while helpers may be reopening from it.
  const PdfFile& pdf_;
  const std::uint32_t total_;
  // Guards the slots, the two page counters and the stop flag.
  std::mutex mutex_;
  // Helpers wait on the first for room in the window or the stop; the converting thread waits on
  // the second for a finished page.
  std::condition_variable wake_, done_;
  // Sized once and never resized. An empty slot means a page not yet read, or one already handed
  // over.
  std::vector<std::optional<PageText>> slots_;
  std::uint32_t next_ = 1;   // the next page no one has claimed
  std::uint32_t taken_ = 0;  // the page the converting thread asked for last
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// Reads and lays out a document. Running out of time is no failure: the pages read so far are used
// and a warning says so. Warnings are added before the check for an empty document, so a caller
// can have them along with an error.
core::Result<AnalysedDoc> read_document(std::string_view pdf_bytes, const Options& options, const PageProgress& progress,
                                        std::vector<std::string>* warnings) {
  const auto started = std::chrono::steady_clock::now();
  auto pdf = PdfFile::open(pdf_bytes);
  if (!pdf) return core::fail(pdf.error());
  const std::uint32_t total = (*pdf)->page_count();
  // Optional so that it can be ended before the layout begins. It is declared after the file it
  // refers to, so an early return destroys it first.
  std::optional<PageReader> reader;
  reader.emplace(**pdf, total, options.reading_threads);
  Recogniser recogniser(options.ocr_language);
  std::vector<PageText> pages;
  std::vector<std::uint32_t> unmapped, recognised, pictured;
  std::uint32_t read = 0;
  for (std::uint32_t p = 1; p <= total; ++p) {
    // The first page is read however short the limit. The time is checked between pages, so a slow
    // page can overrun it.
    if (p > 1 && std::chrono::steady_clock::now() - started > options.time_limit) break;
    PageText page = reader->take(p);
    // No usable text layer: nothing but images (a scan), or most words in glyphs without text.
    const bool unreadable = page.unmapped_words > 0 && page.unmapped_words >= page.words.size();
    // A few symbols of a formula font without mapping lose no text worth a warning; a share of the
    // page's words does.
    if (unreadable || (page.unmapped_words >= 5 && page.unmapped_words * 20 >= page.words.size() + page.unmapped_words)) {
      unmapped.push_back(p);
    }
    // A blank page, with no words, images or unmapped glyphs, passes by untouched.
    if ((page.words.empty() && !page.images.empty()) || unreadable) {
      std::vector<Word> words;
      if (options.recognise) words = recogniser.read_page(**pdf, page);
      // Recognised words replace the page's own. If there are none, the few words the page had are
      // kept, and only a page with no words at all becomes a picture.
      if (!words.empty()) {
        page.words = std::move(words);
        // The scan itself is no picture of the page's content.
        std::erase_if(page.images, [&](const Rect& r) { return r.width() * r.height() > 0.5 * page.width * page.height; });
        recognised.push_back(p);
      } else if (page.words.empty()) {
        page.whole_page_picture = true;
        pictured.push_back(p);
      }
    }
    pages.push_back(std::move(page));
    read = p;
    if (progress) progress(p, total);
  }
  if (warnings != nullptr) {
    if (!unmapped.empty()) {
      warnings->push_back("第 " + page_list(unmapped) + " 页有字形没有 Unicode 映射，这些文字读不出来" +
                          (recognised.empty() ? "" : "（已尽量用文字识别补上）"));
    }
    if (!recognised.empty()) warnings->push_back("第 " + page_list(recognised) + " 页没有可用的文字层，文字由文字识别得出，可能有误");
    if (!pictured.empty()) warnings->push_back("第 " + page_list(pictured) + " 页既没有文字层也识别不出文字，整页作为图片显示");
    if (recogniser.warning()) warnings->push_back(*recogniser.warning());
    // Falls short of the total only when the time limit ended the loop.
    if (read < total) {
      warnings->push_back("转换超过了 " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()) +
                          " 秒的时限，只转换了前 " + std::to_string(read) + " 页（共 " + std::to_string(total) + " 页）");
    }
  }
  reader.reset();  // pages read ahead past the time limit are dropped
  // The threads that read the pages lay them out too, beside the converting thread.
  AnalysedDoc doc = analyse(pages, options.picture_images ? pdf->get() : nullptr, options.reading_threads + 1);
  // The words are done with: a long document's would otherwise stay beside its JSON.
  std::vector<PageText>().swap(pages);
  // The words and the pages' layout were made on the helper threads, whose heaps keep what they
  // freed for themselves: it is handed back, so the steps after this do not hold it beside theirs.
  ::malloc_trim(0);
  // Headers, footers and empty texts do not count as content; a picture or table does even without
  // text, so a document of scans that could not be recognised is not refused for lacking words.
  const bool any_body = std::any_of(doc.blocks.begin(), doc.blocks.end(), [](const Block& b) {
    return b.label != "page_header" && b.label != "page_footer" && (!b.text.empty() || b.label == "picture" || b.label == "table");
  });
  if (!any_body) return core::fail(core::ErrorKind::Empty, std::string(kNothingToRead));
  return doc;
}

core::Result<std::string> convert(std::string_view pdf_bytes, const Options& options, const PageProgress& progress,
                                  std::vector<std::string>* warnings) {
  auto doc = read_document(pdf_bytes, options, progress, warnings);
  if (!doc) return core::fail(doc.error());
  return to_document_json(*doc);
}

}  // namespace vessa::paper_engine::converter
