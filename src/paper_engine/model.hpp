#pragma once
// The converter's structured document of a paper, as far as the reader view consumes it: flat
// collections of items that point at one another through "#/collection/index" references.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vessa::paper_engine {

struct RefNode {
  std::string ref;  // "$ref"
  // Collection name and index of "#/{collection}/{index}"; nullopt when the text has another form.
  std::optional<std::pair<std::string, std::uint64_t>> split() const;
};

struct RefTree {
  std::vector<RefNode> children;
};

struct BBox {
  double l = 0, t = 0, r = 0, b = 0;
  std::string coord_origin;
  // Left, top, right, bottom measured from the page's top-left corner.
  std::array<double, 4> top_down(double page_height) const;
};

struct Provenance {
  std::optional<std::uint32_t> page_no;
  std::optional<BBox> bbox;
};

struct Formatting {
  std::optional<bool> bold, italic, underline, strikethrough;
  std::optional<std::string> script;
};

struct TextItem {
  std::string label;
  std::optional<std::uint32_t> level;
  std::string text;
  std::optional<std::string> orig;
  std::optional<bool> enumerated;
  std::optional<std::string> marker;
  std::vector<Provenance> prov;
  std::optional<Formatting> formatting;
  std::optional<std::string> hyperlink;
  std::optional<std::string> content_layer;
  std::optional<std::string> self_ref;
  std::optional<RefNode> parent;
  std::vector<RefNode> children;
  std::vector<RefNode> captions;  // code listings carry their captions
};

struct GroupItem {
  std::string label;
  std::optional<std::string> name;
  std::optional<std::string> self_ref;
  std::optional<RefNode> parent;
  std::vector<RefNode> children;
};

struct ImageSize {
  double width = 0, height = 0;
};

struct ImageRef {
  std::optional<std::string> mimetype;
  std::optional<ImageSize> size;
  std::optional<std::string> uri;
};

struct PictureItem {
  std::vector<Provenance> prov;
  std::vector<RefNode> captions;
  std::vector<RefNode> footnotes;  // notes printed with the float
  std::optional<ImageRef> image;
};

struct TableCell {
  std::uint32_t row_span = 0, col_span = 0, start_row_offset_idx = 0, start_col_offset_idx = 0;
  std::string text;
  std::optional<bool> column_header, row_header;
};

struct TableData {
  std::vector<TableCell> table_cells;
  std::optional<std::uint64_t> num_rows, num_cols;
};

struct TableItem {
  std::vector<Provenance> prov;
  std::vector<RefNode> captions;
  std::vector<RefNode> footnotes;  // notes printed with the float
  std::optional<TableData> data;
};

struct PageSize {
  std::optional<std::uint32_t> page_no;
  std::optional<ImageSize> size;
};

struct DoclingDoc {
  std::optional<std::string> name;
  RefTree body;
  std::vector<GroupItem> groups;
  std::vector<TextItem> texts;
  std::vector<PictureItem> pictures;
  std::vector<TableItem> tables;
  std::map<std::string, PageSize> pages;  // a repeated key keeps the later value

  static core::Result<DoclingDoc> from_json(std::string_view bytes);

  // Reference resolution; nullptr when the reference names another collection or is out of range.
  const TextItem* text(const RefNode& ref) const;
  const GroupItem* group(const RefNode& ref) const;
  const PictureItem* picture(const RefNode& ref) const;
  const TableItem* table(const RefNode& ref) const;
  // Position of an item that lives in this document's collections, for cycle checks.
  std::optional<std::size_t> index_of(const TextItem& item) const;
  std::optional<std::size_t> index_of(const GroupItem& item) const;

  // The text pieces of an item in reading order: the item itself when it has text, then the text
  // members of its child groups, recursively up to depth 12. Each text item is taken at most once
  // per call, so documents whose groups refer back to their items stay finite.
  void collect_runs(const TextItem& item, std::vector<TextItem>& runs, std::uint32_t depth) const;
  std::string plain_text(const TextItem& item) const;
  std::vector<std::string> caption_texts(const std::vector<RefNode>& captions) const;
  std::vector<const TextItem*> list_item_texts(const std::vector<RefNode>& children) const;
};

// Largest of the seed and every page number among the pages.
std::uint32_t page_count(const std::map<std::string, PageSize>& pages, std::uint32_t seed);

}  // namespace vessa::paper_engine
