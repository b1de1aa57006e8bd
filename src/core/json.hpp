#pragma once
// JSON reading and writing with the program's own reading rules and error texts.
//
// Parsed values are nlohmann::json (objects keep keys in ascending byte order; numbers keep the three
// kinds unsigned / signed / floating point apart). Writers that must keep a declared key order build
// an OrderedJson. Text is read by our own reader, which keeps positions, entries in text order and
// repeated keys, so record readers can report "duplicate field `x` at line L column C".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vessa::core {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace vessa::core

namespace vessa::core::json {

inline constexpr int kMaxDepth = 128;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// One JSON value as a record reader meets it: built from a parsed Json (object entries in ascending
// byte order of keys, no repeated keys, no positions) or from JSON text (entries in text order,
// repeated keys kept, positions set so that every error ends in " at line L column C").
struct Node {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  // A named struct rather than std::pair: a pair of the still-incomplete Node is not portable.
  struct Entry;
  std::vector<Node> items;                             // Array
  std::vector<Entry> entries;                          // Object, in the order a reader meets them
  std::vector<Position> key_ends;                      // from text: just after each entry's key
  std::optional<Position> start;                       // from text: at the value's first character
  std::optional<Position> end;                         // from text: just after the value
  bool from_text() const { return end.has_value(); }
};

struct Node::Entry {
  std::string first;  // key
  Node second;        // value
  Entry(std::string key, Node value) : first(std::move(key)), second(std::move(value)) {}
};

// Whole-document reading: nesting limit kMaxDepth ("recursion limit exceeded"), trailing characters
// rejected ("trailing characters"), every error with " at line L column C".
Result<Node> parse_node(std::string_view text);
// parse_node, then to_json: repeated keys keep the last value.
Result<Json> parse(std::string_view text);
Node node_of(const Json& value);
Json to_json(const Node& node);

// Found-value descriptions: "null", "boolean `true`", "integer `5`", "floating point `2020.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
std::string describe(const Node& node);
// Shortest text that reads back to the same double, with ".0" added when it has no fraction or
// exponent: 2020.0, 0.5, 1e21.
std::string format_float(double value);

// Compact JSON appended straight to a text, byte for byte what nlohmann's dump() writes for the
// same values (its escapes, its shortest round-trip numbers), without building a tree first.
// Strings must be valid UTF-8: dump() would replace bad bytes, this writes them as they are.
class CompactText {
 public:
  explicit CompactText(std::string& out) : out_(out) {}
  CompactText& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  CompactText& str(std::string_view s);
  CompactText& num(double v);  // not finite: null, as dump() writes it
  CompactText& num(std::uint64_t v) { return raw(std::to_string(v)); }
  CompactText& num(std::int64_t v) { return raw(std::to_string(v)); }
  CompactText& boolean(bool v) { return raw(v ? "true" : "false"); }

 private:
  std::string& out_;
};
// " at line L column C" after the node when it was read from text, else "".
std::string at_end(const Node& node);
std::string at_start(const Node& node);

// Error texts (without position).
std::string invalid_type(std::string_view found, std::string_view expected);  // "invalid type: F, expected E"
std::string invalid_value(std::string_view found, std::string_view expected);  // "invalid value: F, expected E"
std::string invalid_length(std::size_t length, std::string_view expected);     // "invalid length N, expected E"
std::string missing_field(std::string_view key);                              // "missing field `k`"
std::string duplicate_field(std::string_view key);                            // "duplicate field `k`"
// The same texts finished with the node's position: a wrong-typed scalar is reported at its end, a
// wrong-typed array or object at its start.
std::string invalid_type_at(const Node& node, std::string_view expected);
std::string invalid_value_at(const Node& node, std::string_view expected);

// Conversions of one value; no conversion between JSON types. Errors carry the node's position when
// it was read from text. Expected parts: "a string", "a boolean", "i64", "u64", "u32", "f64",
// "a sequence".
Result<std::string> as_text(const Node& node);
Result<std::optional<std::string>> as_opt_text(const Node& node);  // null: absent
Result<bool> as_flag(const Node& node);
Result<std::int64_t> as_i64(const Node& node);  // unsigned above i64::MAX: invalid value, "i64"
Result<std::uint64_t> as_u64(const Node& node);
Result<std::uint32_t> as_u32(const Node& node);
Result<double> as_f64(const Node& node);  // integers convert
Result<std::vector<std::string>> as_text_list(const Node& node);

// ---- Records through declared field tables.
template <class R>
struct Field {
  std::string_view key;
  std::function<Status(R&, const Node&)> read;  // converts the value and stores it
  std::function<void(R&)> when_missing;          // empty: the field is required
  // Set by defaulted(): in a positional array the value may also be left out at the end. Optional
  // fields without it still need their place (null) in a positional array.
  bool default_in_sequence = false;
  // Puts the value under `key` in the writer's object; a field that writes nothing leaves the key out.
  std::function<void(const R&, OrderedJson& object)> write = {};
  // The written value's type in TypeScript notation ("string", "string | null", "number", "T[]"), so
  // declarations of the written form can be made from the same fields; empty: not declared.
  std::string written_type = {};
};

template <class R>
struct Shape {
  std::string_view type_name;   // used in "struct TypeName" texts
  std::vector<Field<R>> fields; // declaration order: missing fields and positional values follow it
  bool positional = false;      // an array of the values in field order is also accepted
};

// Record from an object (or, when allowed, a positional array). Entries are visited in the node's
// order; unknown keys are passed over; the first value that fails decides; then the first required
// field still unset fails with "missing field `k`". From text, a repeated key fails with
// "duplicate field `k`". A positional array that is too short fails with
// "invalid length N, expected struct T with M elements"; too long with
// "invalid length N, expected fewer elements in array". Anything else: invalid type, "struct T".
template <class R>
Result<R> read_record(const Node& node, const Shape<R>& shape);
// A list: the value must be an array ("a sequence"); elements read with read_record; the first
// failing element fails the whole list.
template <class R>
Result<std::vector<R>> read_list(const Node& node, const Shape<R>& shape);
template <class R>
Result<R> read_record_text(std::string_view text, const Shape<R>& shape);
template <class R>
Result<std::vector<R>> read_list_text(std::string_view text, const Shape<R>& shape);

// Field helpers over data members. Each writes its value back in the same JSON type it reads; absent
// optional values are written as null, and a floating point value that is not finite as null.
template <class R>
Field<R> text_field(std::string_view key, std::string R::*member);
template <class R>
Field<R> opt_text_field(std::string_view key, std::optional<std::string> R::*member);  // optional
template <class R>
Field<R> flag_field(std::string_view key, bool R::*member);
template <class R>
Field<R> i64_field(std::string_view key, std::int64_t R::*member);
template <class R>
Field<R> f64_field(std::string_view key, double R::*member);
template <class R>
Field<R> text_list_field(std::string_view key, std::vector<std::string> R::*member);
template <class R, class T>
Field<R> list_field(std::string_view key, std::vector<T> R::*member, const Shape<T>& (*shape)());
template <class R, class T>
Field<R> record_field(std::string_view key, T R::*member, const Shape<T>& (*shape)());
template <class R>
Field<R> u64_field(std::string_view key, std::uint64_t R::*member);
// A nested record that may be absent: null, or a missing key, reads as absent; absent writes null.
template <class R, class T>
Field<R> opt_record_field(std::string_view key, std::optional<T> R::*member, const Shape<T>& (*shape)());
// Any JSON value, required; null is a value. Written as it is (object keys in byte order).
template <class R>
Field<R> json_value_field(std::string_view key, Json R::*member);
// Any JSON value; null or a missing key reads as absent, absent writes null.
template <class R>
Field<R> opt_json_value_field(std::string_view key, std::optional<Json> R::*member);
// The same field, but a missing key keeps the member's current (default-constructed) value.
template <class R>
Field<R> defaulted(Field<R> field);

// ---- Writers.
// Record as an object, keys in the shape's field order, each value by its field's writer.
template <class R>
OrderedJson write_record(const R& record, const Shape<R>& shape);
// A list as an array of write_record objects ("[]" when empty).
template <class R>
OrderedJson write_list(const std::vector<R>& records, const Shape<R>& shape);

// An optional value for a writer: the value, or null when absent.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

std::string write_compact(const OrderedJson& value);
std::string write_pretty(const OrderedJson& value);  // two-space indent, no trailing newline
std::string write_compact(const Json& value);        // keys in byte order
std::string write_pretty(const Json& value);

}  // namespace vessa::core::json

#include "core/json_records.inl"
