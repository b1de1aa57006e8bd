#include "paper_engine/contract.hpp"

#include <cstdio>

#include "core/json.hpp"

namespace vessa::paper_engine {
namespace {
namespace cj = core::json;

// Writes `{"k":v,...}` with keys in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  void text(std::string_view key, std::string_view value) {
    open(key);
    append_json_string(out_, value);
  }
  void opt_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void number(std::string_view key, std::uint64_t value) {
    open(key);
    out_ += std::to_string(value);
  }
  void opt_number(std::string_view key, const std::optional<std::uint32_t>& value) {
    if (value) number(key, *value);
  }
  std::string& raw(std::string_view key) {
    open(key);
    return out_;
  }

 private:
  void open(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

void write_asset(std::string& out, const AssetItem& a) {
  ObjectWriter w(out);
  w.text("id", a.id);
  w.opt_text("label", a.label);
  w.opt_text("caption", a.caption);
  w.opt_text("image_url", a.image_url);
}

void write_equation(std::string& out, const EquationItem& e) {
  ObjectWriter w(out);
  w.text("id", e.id);
  w.opt_text("number", e.number);
  w.opt_text("tex", e.tex);
}

void write_bib(std::string& out, const BibItem& b) {
  ObjectWriter w(out);
  w.text("id", b.id);
  w.opt_text("key", b.key);
  w.text("raw_text", b.raw_text);
  w.opt_text("arxiv_id", b.arxiv_id);
  w.opt_text("doi", b.doi);
  w.opt_text("url", b.url);
}

template <class T, class F>
void write_map(std::string& out, const std::map<std::string, T>& map, F write_value) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    write_value(out, value);
  }
  out += '}';
}

void write_block(std::string& out, const ReaderBlock& b) {
  ObjectWriter w(out);
  w.text("id", b.id);
  w.text("type", b.type);
  w.text("text", b.text);
  w.opt_number("level", b.level);
  w.opt_text("sectionKind", b.section_kind);
  w.opt_text("src", b.src);
  w.opt_text("alt", b.alt);
}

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
  auto optional = [](B&) {};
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

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string block_json(const ReaderBlock& block) {
  std::string out;
  write_block(out, block);
  return out;
}

std::string blocks_json(const std::vector<ReaderBlock>& blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    write_block(out, blocks[i]);
  }
  out += ']';
  return out;
}

std::string structure_json(const PaperStructure& s) {
  std::string out;
  {
    ObjectWriter w(out);
    w.number("version", s.version);
    w.text("source", s.source);
    std::string& toc = w.raw("toc");
    toc += '[';
    for (std::size_t i = 0; i < s.toc.size(); ++i) {
      if (i > 0) toc += ',';
      ObjectWriter t(toc);
      t.text("id", s.toc[i].id);
      t.text("title", s.toc[i].title);
      t.number("level", s.toc[i].level);
      t.opt_text("number", s.toc[i].number);
    }
    toc += ']';
    write_map(w.raw("figures"), s.figures, write_asset);
    write_map(w.raw("tables"), s.tables, write_asset);
    write_map(w.raw("equations"), s.equations, write_equation);
    write_map(w.raw("bibliography"), s.bibliography, write_bib);
  }
  return out;
}

core::Result<std::vector<ReaderBlock>> ReaderBlock::list_from_json(std::string_view bytes) {
  return cj::read_list_text(bytes, block_shape());
}

}  // namespace vessa::paper_engine
