/*
 * Turns a paper's structure and reader blocks into compact JSON, and reads a block list back from
 * such JSON. Writing goes through small helpers that each build one ordered object, which the
 * public functions nest and serialise once at the end. Reading goes through a single table of
 * fields that pairs each key with the member it fills. The writer and that table name the block
 * keys separately, so a key changed in one must change in the other.
 */
#include "paper_engine/contract.hpp"

#include "core/json.hpp"

namespace vessa::paper_engine {
namespace {
namespace cj = core::json;

using cj::write_compact;
using core::OrderedJson;

// Absent optional keys are left out entirely, never written as null.
void put_opt(OrderedJson& o, const char* key, const std::optional<std::string>& value) {
  // Presence decides, not content: a label holding "" is written as "label":"", while nullopt
  // writes no key.
  if (value) o[key] = *value;
}

OrderedJson asset_json(const AssetItem& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.id;
  put_opt(o, "label", a.label);
  put_opt(o, "caption", a.caption);
  put_opt(o, "image_url", a.image_url);
  return o;
}

OrderedJson equation_json(const EquationItem& e) {
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  put_opt(o, "number", e.number);
  put_opt(o, "tex", e.tex);
  return o;
}

OrderedJson bib_json(const BibItem& b) {
  OrderedJson o = OrderedJson::object();
  o["id"] = b.id;
  put_opt(o, "key", b.key);
  o["raw_text"] = b.raw_text;
  put_opt(o, "arxiv_id", b.arxiv_id);
  put_opt(o, "doi", b.doi);
  put_opt(o, "url", b.url);
  return o;
}

// std::map iterates in ascending byte order of its keys, which is the order the files need.
template <class T, class F>
OrderedJson map_json(const std::map<std::string, T>& map, F item_json) {
  // Starting from an object makes an empty map come out as {}, so its key in the structure is
  // still there.
  OrderedJson o = OrderedJson::object();
  for (const auto& [key, value] : map) o[key] = item_json(value);
  return o;
}

OrderedJson block_value(const ReaderBlock& b) {
  OrderedJson o = OrderedJson::object();
  o["id"] = b.id;
  o["type"] = b.type;
  o["text"] = b.text;
  // Tests that a level is set, not that it is nonzero, so a level of 0 is still written.
  if (b.level) o["level"] = *b.level;
  put_opt(o, "sectionKind", b.section_kind);
  put_opt(o, "src", b.src);
  put_opt(o, "alt", b.alt);
  return o;
}

// An explicit null clears the member. A value that as_u32 refuses passes its error on and leaves
// the member as it was.
core::Status opt_u32(std::optional<std::uint32_t>& dst, const cj::Node& n) {
  if (n.kind == cj::Node::Kind::Null) {
    dst.reset();
    return {};
  }
  auto v = cj::as_u32(n);
  if (!v) return core::fail(v.error());
  dst = *v;
  return {};
}

core::Status opt_text(std::optional<std::string>& dst, const cj::Node& n) {
  auto v = cj::as_opt_text(n);
  if (!v) return core::fail(v.error());
  dst = std::move(*v);
  return {};
}

const cj::Shape<ReaderBlock>& block_shape() {
  using B = ReaderBlock;
  // Does nothing, so a field given this leaves its member untouched, which is nullopt in a fresh
  // block.
  auto optional = [](B&) {};
  // Built on the first call and shared afterwards, so the returned reference stays valid; the
  // lambdas capture nothing.
  static const cj::Shape<B> s{
      "ReaderBlock",
      {cj::text_field<B>("id", &B::id), cj::text_field<B>("type", &B::type), cj::text_field<B>("text", &B::text),
       cj::Field<B>{"level", [](B& b, const cj::Node& n) { return opt_u32(b.level, n); }, optional},
       cj::Field<B>{"sectionKind", [](B& b, const cj::Node& n) { return opt_text(b.section_kind, n); }, optional},
       cj::Field<B>{"src", [](B& b, const cj::Node& n) { return opt_text(b.src, n); }, optional},
       cj::Field<B>{"alt", [](B& b, const cj::Node& n) { return opt_text(b.alt, n); }, optional}}};
  return s;
}

}  // namespace

std::string block_json(const ReaderBlock& block) { return write_compact(block_value(block)); }

std::string blocks_json(const std::vector<ReaderBlock>& blocks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& b : blocks) list.push_back(block_value(b));
  return write_compact(list);
}

std::string structure_json(const PaperStructure& s) {
  OrderedJson o = OrderedJson::object();
  o["version"] = s.version;
  o["source"] = s.source;
  OrderedJson toc = OrderedJson::array();
  for (const auto& t : s.toc) {
    OrderedJson item = OrderedJson::object();
    item["id"] = t.id;
    item["title"] = t.title;
    item["level"] = t.level;
    put_opt(item, "number", t.number);
    toc.push_back(std::move(item));
  }
  // The list is moved in only once filled; toc keeps the vector's order, unlike the maps below,
  // which come out sorted by key.
  o["toc"] = std::move(toc);
  o["figures"] = map_json(s.figures, asset_json);
  o["tables"] = map_json(s.tables, asset_json);
  o["equations"] = map_json(s.equations, equation_json);
  o["bibliography"] = map_json(s.bibliography, bib_json);
  return write_compact(o);
}

core::Result<std::vector<ReaderBlock>> ReaderBlock::list_from_json(std::string_view bytes) {
  return cj::read_list_text(bytes, block_shape());
}

}  // namespace vessa::paper_engine
