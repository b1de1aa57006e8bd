/*
 * Reads a JSON document into DoclingDoc and answers questions about the references and text inside
 * it. Tables of fields describe the records: from_json hands the outermost table to the JSON
 * reader, and nested records and lists bring in further tables as their nodes are reached. An
 * error in a nested value is passed up and becomes the error of from_json. References are stored
 * as plain strings and turned into items on demand, by collection name and index. Text queries
 * follow them from item to group to item, with a depth limit and a seen list so that loops end.
 */
#include "paper_engine/model.hpp"

#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine {
namespace {
namespace cj = core::json;
using cj::Field;
using cj::Node;
using cj::Shape;
using core::Status;

// Inclusive: starting from depth 0, items at depth 12 are still taken and those at 13 are not.
constexpr std::uint32_t kRunDepthLimit = 12;

// The third part of a Field is a callback on the record that does nothing here, so when the reader
// runs it the member keeps what it had, such as the default from its struct.
template <class R>
Field<R> make_field(std::string_view key, std::function<Status(R&, const Node&)> read) {
  return Field<R>{key, std::move(read), [](R&) {}};
}

// The member pointer is captured by value, so the stored callback stays valid after this function
// returns. The member is written once the conversion has succeeded; on an error it keeps its old
// value.
template <class R>
Field<R> text_f(std::string_view key, std::string R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    auto v = cj::as_text(n);
    if (!v) return core::fail(v.error());
    r.*m = std::move(*v);
    return {};
  });
}

// Null is not tested here as it is for optional numbers; the node goes to as_opt_text unchanged.
template <class R>
Field<R> opt_text_f(std::string_view key, std::optional<std::string> R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    auto v = cj::as_opt_text(n);
    if (!v) return core::fail(v.error());
    r.*m = std::move(*v);
    return {};
  });
}

// For numbers without an absent state: null gets no branch of its own and goes to as_u32 like
// other nodes.
template <class R>
Field<R> u32_f(std::string_view key, std::uint32_t R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    auto v = cj::as_u32(n);
    if (!v) return core::fail(v.error());
    r.*m = *v;
    return {};
  });
}

template <class R>
Field<R> opt_u32_f(std::string_view key, std::optional<std::uint32_t> R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    // An explicit null is a valid value that empties the member, so it is caught before the number
    // conversion.
    if (n.kind == Node::Kind::Null) {
      r.*m = std::nullopt;
      return {};
    }
    auto v = cj::as_u32(n);
    if (!v) return core::fail(v.error());
    r.*m = *v;
    return {};
  });
}

template <class R>
Field<R> opt_u64_f(std::string_view key, std::optional<std::uint64_t> R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    if (n.kind == Node::Kind::Null) {
      r.*m = std::nullopt;
      return {};
    }
    auto v = cj::as_u64(n);
    if (!v) return core::fail(v.error());
    r.*m = *v;
    return {};
  });
}

template <class R>
Field<R> f64_f(std::string_view key, double R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    auto v = cj::as_f64(n);
    if (!v) return core::fail(v.error());
    r.*m = *v;
    return {};
  });
}

template <class R>
Field<R> opt_bool_f(std::string_view key, std::optional<bool> R::*m) {
  return make_field<R>(key, [m](R& r, const Node& n) -> Status {
    if (n.kind == Node::Kind::Null) {
      r.*m = std::nullopt;
      return {};
    }
    auto v = cj::as_flag(n);
    if (!v) return core::fail(v.error());
    r.*m = *v;
    return {};
  });
}

// The nested table comes as a function, called when a node is read and not when this field is
// built. Building one table therefore does not build the tables below it, and a record type could
// refer to itself without re-entering its own static initialisation.
template <class R, class T>
Field<R> rec_f(std::string_view key, T R::*m, const Shape<T>& (*shape)()) {
  return make_field<R>(key, [m, shape](R& r, const Node& n) -> Status {
    auto v = cj::read_record(n, shape());
    if (!v) return core::fail(v.error());
    r.*m = std::move(*v);
    return {};
  });
}

template <class R, class T>
Field<R> opt_rec_f(std::string_view key, std::optional<T> R::*m, const Shape<T>& (*shape)()) {
  return make_field<R>(key, [m, shape](R& r, const Node& n) -> Status {
    if (n.kind == Node::Kind::Null) {
      r.*m = std::nullopt;
      return {};
    }
    auto v = cj::read_record(n, shape());
    if (!v) return core::fail(v.error());
    r.*m = std::move(*v);
    return {};
  });
}

// The whole list is read before it replaces the member, so an error leaves the old content rather
// than a half-filled vector.
template <class R, class T>
Field<R> list_f(std::string_view key, std::vector<T> R::*m, const Shape<T>& (*shape)()) {
  return make_field<R>(key, [m, shape](R& r, const Node& n) -> Status {
    auto v = cj::read_list(n, shape());
    if (!v) return core::fail(v.error());
    r.*m = std::move(*v);
    return {};
  });
}

// Like the other shape functions below, this builds its table once, on the first call, and returns
// a reference that stays valid while the program runs.
const Shape<RefNode>& ref_shape() {
  // Documents written without field aliases name the reference "cref"; it is the same reference.
  static const Shape<RefNode> s{"RefNode", {text_f<RefNode>("$ref", &RefNode::ref), text_f<RefNode>("cref", &RefNode::ref)}};
  return s;
}
const Shape<RefTree>& tree_shape() {
  static const Shape<RefTree> s{"RefTree", {list_f<RefTree, RefNode>("children", &RefTree::children, &ref_shape)}};
  return s;
}
// The origin is kept as plain text and not checked here; top_down interprets it later.
const Shape<BBox>& bbox_shape() {
  static const Shape<BBox> s{"BBox",
                             {f64_f<BBox>("l", &BBox::l), f64_f<BBox>("t", &BBox::t), f64_f<BBox>("r", &BBox::r),
                              f64_f<BBox>("b", &BBox::b), text_f<BBox>("coord_origin", &BBox::coord_origin)}};
  return s;
}
const Shape<Provenance>& prov_shape() {
  static const Shape<Provenance> s{"Provenance",
                                   {opt_u32_f<Provenance>("page_no", &Provenance::page_no),
                                    opt_rec_f<Provenance, BBox>("bbox", &Provenance::bbox, &bbox_shape)}};
  return s;
}
const Shape<Formatting>& formatting_shape() {
  static const Shape<Formatting> s{"Formatting",
                                   {opt_bool_f<Formatting>("bold", &Formatting::bold),
                                    opt_bool_f<Formatting>("italic", &Formatting::italic),
                                    opt_bool_f<Formatting>("underline", &Formatting::underline),
                                    opt_bool_f<Formatting>("strikethrough", &Formatting::strikethrough),
                                    opt_text_f<Formatting>("script", &Formatting::script)}};
  return s;
}
// The parent, children and captions are stored as unresolved strings. Nothing here compares them
// with the collections, so a reference to a missing item still loads and shows up later as a
// nullptr from the lookup.
const Shape<TextItem>& text_shape() {
  using T = TextItem;
  static const Shape<T> s{"TextItem",
                          {text_f<T>("label", &T::label), opt_u32_f<T>("level", &T::level), text_f<T>("text", &T::text),
                           opt_text_f<T>("orig", &T::orig), opt_bool_f<T>("enumerated", &T::enumerated),
                           opt_text_f<T>("marker", &T::marker), list_f<T, Provenance>("prov", &T::prov, &prov_shape),
                           opt_rec_f<T, Formatting>("formatting", &T::formatting, &formatting_shape),
                           opt_text_f<T>("hyperlink", &T::hyperlink), opt_text_f<T>("content_layer", &T::content_layer),
                           opt_text_f<T>("self_ref", &T::self_ref), opt_rec_f<T, RefNode>("parent", &T::parent, &ref_shape),
                           list_f<T, RefNode>("children", &T::children, &ref_shape),
                           list_f<T, RefNode>("captions", &T::captions, &ref_shape)}};
  return s;
}
const Shape<GroupItem>& group_shape() {
  using T = GroupItem;
  static const Shape<T> s{"GroupItem",
                          {text_f<T>("label", &T::label), opt_text_f<T>("name", &T::name),
                           opt_text_f<T>("self_ref", &T::self_ref), opt_rec_f<T, RefNode>("parent", &T::parent, &ref_shape),
                           list_f<T, RefNode>("children", &T::children, &ref_shape)}};
  return s;
}
const Shape<ImageSize>& image_size_shape() {
  static const Shape<ImageSize> s{"ImageSize",
                                  {f64_f<ImageSize>("width", &ImageSize::width),
                                   f64_f<ImageSize>("height", &ImageSize::height)}};
  return s;
}
const Shape<ImageRef>& image_ref_shape() {
  static const Shape<ImageRef> s{"ImageRef",
                                 {opt_text_f<ImageRef>("mimetype", &ImageRef::mimetype),
                                  opt_rec_f<ImageRef, ImageSize>("size", &ImageRef::size, &image_size_shape),
                                  opt_text_f<ImageRef>("uri", &ImageRef::uri)}};
  return s;
}
const Shape<PictureItem>& picture_shape() {
  using T = PictureItem;
  static const Shape<T> s{"PictureItem",
                          {list_f<T, Provenance>("prov", &T::prov, &prov_shape),
                           list_f<T, RefNode>("captions", &T::captions, &ref_shape),
                           list_f<T, RefNode>("footnotes", &T::footnotes, &ref_shape),
                           opt_rec_f<T, ImageRef>("image", &T::image, &image_ref_shape)}};
  return s;
}
// Spans and offsets are plain numbers, so a 0 can be a value that was read or the default of the
// struct.
const Shape<TableCell>& cell_shape() {
  using T = TableCell;
  static const Shape<T> s{"TableCell",
                          {u32_f<T>("row_span", &T::row_span), u32_f<T>("col_span", &T::col_span),
                           u32_f<T>("start_row_offset_idx", &T::start_row_offset_idx),
                           u32_f<T>("start_col_offset_idx", &T::start_col_offset_idx), text_f<T>("text", &T::text),
                           opt_bool_f<T>("column_header", &T::column_header),
                           opt_bool_f<T>("row_header", &T::row_header)}};
  return s;
}
const Shape<TableData>& table_data_shape() {
  using T = TableData;
  static const Shape<T> s{"TableData",
                          {list_f<T, TableCell>("table_cells", &T::table_cells, &cell_shape),
                           opt_u64_f<T>("num_rows", &T::num_rows), opt_u64_f<T>("num_cols", &T::num_cols)}};
  return s;
}
const Shape<TableItem>& table_shape() {
  using T = TableItem;
  static const Shape<T> s{"TableItem",
                          {list_f<T, Provenance>("prov", &T::prov, &prov_shape),
                           list_f<T, RefNode>("captions", &T::captions, &ref_shape),
                           list_f<T, RefNode>("footnotes", &T::footnotes, &ref_shape),
                           opt_rec_f<T, TableData>("data", &T::data, &table_data_shape)}};
  return s;
}
// The page number is a field of its own, separate from the key under which read_pages files the
// page.
const Shape<PageSize>& page_shape() {
  static const Shape<PageSize> s{"PageSize",
                                 {opt_u32_f<PageSize>("page_no", &PageSize::page_no),
                                  opt_rec_f<PageSize, ImageSize>("size", &PageSize::size, &image_size_shape)}};
  return s;
}

// "pages" is a map, not a record: every entry is a page, and a repeated key keeps the later value.
Status read_pages(DoclingDoc& doc, const Node& n) {
  // The keys are not fixed names, so a field table cannot list them and the check for an object is
  // made by hand.
  if (n.kind != Node::Kind::Object) {
    return core::fail(cj::invalid_type(cj::describe(n), "a map") + cj::at_start(n));
  }
  // The first bad page ends the read. The map orders its keys as strings, so "10" comes before
  // "2"; code that needs numeric order has to go by page_no.
  for (const auto& [key, value] : n.entries) {
    auto page = cj::read_record(value, page_shape());
    if (!page) return core::fail(page.error());
    doc.pages[key] = std::move(*page);
  }
  return {};
}

// The names of the four item collections are also the names that references use, so renaming
// "texts" or one of its siblings affects the lookup methods as well.
const Shape<DoclingDoc>& doc_shape() {
  using T = DoclingDoc;
  static const Shape<T> s{"DoclingDoc",
                          {opt_text_f<T>("name", &T::name), rec_f<T, RefTree>("body", &T::body, &tree_shape),
                           list_f<T, GroupItem>("groups", &T::groups, &group_shape),
                           list_f<T, TextItem>("texts", &T::texts, &text_shape),
                           list_f<T, PictureItem>("pictures", &T::pictures, &picture_shape),
                           list_f<T, TableItem>("tables", &T::tables, &table_shape),
                           make_field<T>("pages", [](T& d, const Node& n) { return read_pages(d, n); })}};
  return s;
}

// The index is compared with the size before it is used: with three texts, "#/texts/2" gives the
// last one and "#/texts/3" gives nullptr. The result points into the vector, so it does not
// survive a change that reallocates the collection.
template <class T>
const T* resolve(const RefNode& ref, std::string_view collection, const std::vector<T>& items) {
  auto parts = ref.split();
  if (!parts || parts->first != collection || parts->second >= items.size()) return nullptr;
  return &items[parts->second];
}

// Finds an item by its address, not by its content: a copy of an item in the vector gives nullopt.
// The address of the third element gives 2.
template <class T>
std::optional<std::size_t> position_in(const T& item, const std::vector<T>& items) {
  const T* p = &item;
  if (items.empty() || p < items.data() || p >= items.data() + items.size()) return std::nullopt;
  return static_cast<std::size_t>(p - items.data());
}

// Walks depth first, adding an item's own text before that of its descendants. One level of depth
// is one step from an item through a child group to a member text.
void collect_runs_impl(const DoclingDoc& doc, const TextItem& item, std::vector<TextItem>& runs, std::uint32_t depth,
                       std::vector<bool>& seen) {
  // Tested before the item is marked as seen, so an item cut off here can still be taken when a
  // shorter path reaches it.
  if (depth > kRunDepthLimit) return;
  // An item from outside the document has no index and cannot be marked; for such an item the
  // depth limit alone applies.
  if (auto idx = doc.index_of(item)) {
    if (seen[*idx]) return;
    seen[*idx] = true;
  }
  // An item with empty text adds no run but is still opened, because its words may sit in its
  // child groups.
  if (!item.text.empty()) runs.push_back(item);
  for (const auto& child : item.children) {
    const GroupItem* g = doc.group(child);
    // Children that are not groups are skipped, including direct references to texts.
    if (g == nullptr) continue;
    for (const auto& member : g->children) {
      // Members that are themselves groups do not resolve as texts and are passed over, so nested
      // groups are not opened here.
      if (const TextItem* t = doc.text(member)) collect_runs_impl(doc, *t, runs, depth + 1, seen);
    }
  }
}

}  // namespace

// Turns "#/texts/12" into the pair "texts" and 12. "#/body" has no second slash and gives nullopt,
// as does a last part that parse_u64 rejects.
std::optional<std::pair<std::string, std::uint64_t>> RefNode::split() const {
  std::string_view s = ref;
  if (s.size() < 2 || s.substr(0, 2) != "#/") return std::nullopt;
  std::string_view rest = s.substr(2);
  // The last slash separates the index, so "#/a/b/3" gives the name "a/b", which matches none of
  // the collections and resolves to nothing.
  auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, slash);
  auto value = core::text::parse_u64(rest.substr(slash + 1));
  if (!value) return std::nullopt;
  return std::make_pair(std::string(name), *value);
}

// The origin is compared without regard to ASCII case. Any value other than BOTTOMLEFT, an empty
// one included, leaves the numbers as they are and the page height unused.
std::array<double, 4> BBox::top_down(double page_height) const {
  std::string origin = coord_origin;
  for (char& c : origin) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // On a page 800 high, a box with t 700 and b 650 becomes top 100 and bottom 150, so top stays
  // the smaller number.
  if (origin == "BOTTOMLEFT") return {l, page_height - t, r, page_height - b};
  return {l, t, r, b};
}

core::Result<DoclingDoc> DoclingDoc::from_json(std::string_view bytes) {
  return cj::read_record_text(bytes, doc_shape());
}

const TextItem* DoclingDoc::text(const RefNode& ref) const { return resolve(ref, "texts", texts); }
const GroupItem* DoclingDoc::group(const RefNode& ref) const { return resolve(ref, "groups", groups); }
const PictureItem* DoclingDoc::picture(const RefNode& ref) const { return resolve(ref, "pictures", pictures); }
const TableItem* DoclingDoc::table(const RefNode& ref) const { return resolve(ref, "tables", tables); }
std::optional<std::size_t> DoclingDoc::index_of(const TextItem& item) const { return position_in(item, texts); }
std::optional<std::size_t> DoclingDoc::index_of(const GroupItem& item) const { return position_in(item, groups); }

// The seen list is new for each call and has one slot per text, so an index from index_of fits.
// Runs are appended as copies after whatever the vector already holds, and index_of does not
// recognise these copies.
void DoclingDoc::collect_runs(const TextItem& item, std::vector<TextItem>& runs, std::uint32_t depth) const {
  std::vector<bool> seen(texts.size(), false);
  collect_runs_impl(*this, item, runs, depth, seen);
}

std::string DoclingDoc::plain_text(const TextItem& item) const {
  if (item.children.empty()) return text::tidy_spacing(item.text);
  std::vector<TextItem> runs;
  collect_runs(item, runs, 0);
  std::string acc;
  for (const auto& run : runs) {
    // The glue depends on the text gathered so far and on the next run, so it has to be worked out
    // before that run is appended.
    acc += text::run_glue(acc, run.text);
    acc += run.text;
  }
  if (!core::text::is_blank(acc)) return text::tidy_spacing(acc);
  return text::tidy_spacing(item.text);
}

// Unresolved references and blank captions are dropped, so the result can be shorter than the
// input and positions need not match.
std::vector<std::string> DoclingDoc::caption_texts(const std::vector<RefNode>& captions) const {
  std::vector<std::string> out;
  for (const auto& ref : captions) {
    const TextItem* t = text(ref);
    if (t == nullptr) continue;
    std::string p = plain_text(*t);
    if (!core::text::is_blank(p)) out.push_back(std::move(p));
  }
  return out;
}

// Keeps the order of the references and drops those that are not texts. Unlike caption_texts, it
// keeps items with blank text. The pointers lead into this document's texts, so the document must
// outlive them.
std::vector<const TextItem*> DoclingDoc::list_item_texts(const std::vector<RefNode>& children) const {
  std::vector<const TextItem*> out;
  for (const auto& ref : children) {
    if (const TextItem* t = text(ref)) out.push_back(t);
  }
  return out;
}

// Gives the highest page number, not the number of pages: seed 3 with pages 1 and 7 gives 7. Pages
// without a number are ignored, and an empty map gives the seed.
std::uint32_t page_count(const std::map<std::string, PageSize>& pages, std::uint32_t seed) {
  std::uint32_t n = seed;
  for (const auto& [key, page] : pages) {
    if (page.page_no && *page.page_no > n) n = *page.page_no;
  }
  return n;
}

}  // namespace vessa::paper_engine
