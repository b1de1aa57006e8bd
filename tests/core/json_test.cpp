/*
 * Pins down a JSON layer from text to records and back. Text becomes a tree of nodes that remember
 * where they stood; nodes are converted to scalars, or to structs through a Shape that lists the
 * fields; shapes and values are then written out again. Nodes can also be made from an already
 * parsed value, which has no positions, so many faults are checked in two wordings that differ by
 * the "at line, column" ending. Error texts are compared in full, so changing a word or a column
 * in the reader breaks these tests.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace json = vessa::core::json;
using vessa::core::Json;
using vessa::core::OrderedJson;

namespace {

// A small record kind with one field of every helper type, plus a nested list of hits.
struct Hit {
  std::string id;
  double score = 0;
};

struct Item {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::int64_t year = 0;
  bool done = false;
  std::vector<Hit> hits;
};

// The shape is a function-local static, built on first use and then shared. Passing the function
// itself to list_field or record_field lets one shape refer to another without depending on the
// order in which globals are initialized.
const json::Shape<Hit>& hit_shape() {
  // The final true lets a record also be written as an array of its fields in this order, so
  // ["h",3] reads as id "h" and score 3.
  static const json::Shape<Hit> shape{"TestHit", {json::text_field("id", &Hit::id), json::f64_field("score", &Hit::score)}, true};
  return shape;
}

// The order of the fields matters: it gives the places in a positional array, decides which
// missing field is reported first and sets the order of keys when writing.
const json::Shape<Item>& item_shape() {
  static const json::Shape<Item> shape{"TestItem",
                                       {json::text_field("id", &Item::id), json::opt_text_field("note", &Item::note),
                                        json::text_list_field("tags", &Item::tags), json::i64_field("year", &Item::year),
                                        json::flag_field("done", &Item::done),
                                        json::list_field("hits", &Item::hits, &hit_shape)},
                                       true};
  return shape;
}

struct Settings {
  std::string name;
  std::vector<std::string> extra;
};

// Same key rules, but `extra` may be left out (also at the end of a positional array).
const json::Shape<Settings>& settings_shape() {
  static const json::Shape<Settings> shape{
      "TestSettings",
      {json::text_field("name", &Settings::name), json::defaulted(json::text_list_field("extra", &Settings::extra))},
      true};
  return shape;
}

// Reads straight from text, so faults carry a position and fields are met in text order.
std::string text_error(std::string_view text) {
  auto r = json::read_record_text(text, item_shape());
  return r ? std::string("<ok>") : r.error();
}

// Parses to a plain value first and reads the record from that, so positions are gone, keys come
// in byte order and repeated keys are already merged. A syntax error gets its own marker so that
// it cannot pass for a record fault.
std::string value_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "<parse failed: " + parsed.error() + ">";
  auto r = json::read_record(json::node_of(*parsed), item_shape());
  return r ? std::string("<ok>") : r.error();
}

constexpr const char* kFull = R"({"id":"a","tags":[],"year":1,"done":false,"hits":[]})";

}  // namespace

TEST(JsonParse, MalformedTextsAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Lines count from 1, and the column is the number of characters read on that line, including
  // the offending one: in "[1 2]" the 2 is the fourth. Empty input therefore ends at column 0, and
  // a line break starts the count again. Input that stops early is reported as EOF, naming the
  // list, object or string left open, or a missing value, as opposed to a wrong character.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_node(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonParse, NestingLimitAppliesEverywhereIncludingSkippedValues) {
  // Builds balanced brackets, so with the limit respected the text is valid and depth is the one
  // thing that can fail.
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(json::parse_node(nested(json::kMaxDepth, '[', ']')).has_value());
  auto deep = json::parse_node(nested(json::kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  // The error falls on the opening bracket that goes one level too deep, here the 129th character,
  // before any closing bracket is read.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // The loop includes kMaxDepth itself and so opens one object more than allowed; the same number
  // of braces closes them.
  for (int i = 0; i <= json::kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json::kMaxDepth + 1, '}');
  auto r = json::parse_node(objects);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);

  // An unknown key deep enough still fails the record.
  std::string record = std::string(R"({"id":"a","junk":)") + nested(json::kMaxDepth, '[', ']') + "}";
  // The record's own braces use up one level, so kMaxDepth arrays inside it are one too many.
  // Passing over an unknown key must still count depth.
  EXPECT_NE(text_error(record).find("recursion limit exceeded"), std::string::npos);

  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(json::parse_node(std::string(100000, '[')).has_value());
}

TEST(JsonParse, NumberKindsStayApart) {
  struct Case {
    const char* text;
    json::Node::Kind kind;
    const char* described;
  };
  // Integers are kept exactly as long as they fit 64 bits: 2^64-1 is unsigned, and one more turns
  // into a float. Below -2^63 the same happens, and -9223372036854775809 rounds to the nearest
  // double, which prints as ...808.0. A fraction or exponent makes a float even for whole numbers,
  // and -0 is a float because an integer has no negative zero. Too small a number becomes 0.0,
  // whereas 1e400 is refused.
  const Case cases[] = {
      {"5", json::Node::Kind::Unsigned, "integer `5`"},
      {"18446744073709551615", json::Node::Kind::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", json::Node::Kind::Float, "floating point `18446744073709551616.0`"},
      {"-44", json::Node::Kind::Signed, "integer `-44`"},
      {"-9223372036854775808", json::Node::Kind::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", json::Node::Kind::Float, "floating point `-9223372036854775808.0`"},
      {"2020.0", json::Node::Kind::Float, "floating point `2020.0`"},
      {"2e3", json::Node::Kind::Float, "floating point `2000.0`"},
      {"0.5", json::Node::Kind::Float, "floating point `0.5`"},
      {"1e21", json::Node::Kind::Float, "floating point `1e21`"},
      {"1E-7", json::Node::Kind::Float, "floating point `1e-7`"},
      {"1e-400", json::Node::Kind::Float, "floating point `0.0`"},
      {"-0", json::Node::Kind::Float, "floating point `-0.0`"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_node(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(json::describe(*r), c.described) << c.text;
    // Converting the node to a plain value must not change the number's kind, or the same fault
    // would read differently on the two paths.
    EXPECT_EQ(json::describe(json::to_json(*r)), c.described) << c.text;
  }
  auto big = json::parse("[18446744073709551615,-1,0.1]");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE((*big)[0].is_number_unsigned());
  EXPECT_TRUE((*big)[1].is_number_integer());
  EXPECT_TRUE((*big)[2].is_number_float());
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto r = json::parse_node(R"("a\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000z")");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The length 18 is nine single-byte characters plus 2, 3 and 4 bytes for the three escaped
  // characters; the surrogate pair d83d de00 combines into one code point. The decoded NUL is
  // appended separately because a string made from a literal without a length would stop at it.
  EXPECT_EQ(r->text, std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 18) + std::string(1, '\0') + "z");
  auto raw = json::parse_node("\"中文 ✓ \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, "中文 ✓ \xF0\x9F\x98\x80");
}

TEST(JsonParse, ObjectsKeepTextOrderAndRepeatsUntilConverted) {
  auto node = json::parse_node(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(node.has_value());
  // The node keeps both "b" entries; a record reader needs them to detect a repeated key.
  ASSERT_EQ(node->entries.size(), 3u);
  EXPECT_EQ(node->entries[0].first, "b");
  EXPECT_EQ(node->entries[2].first, "b");

  auto value = json::parse(R"({"b":1,"a":2,"b":3,"B":0})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["b"], 3);  // last one wins
  auto from_value = json::node_of(*value);
  std::vector<std::string> keys;
  for (const auto& [k, v] : from_value.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));  // byte order: upper case first
  // Nodes made from a value carry no position, and this flag tells the two origins apart.
  EXPECT_FALSE(from_value.from_text());
}

TEST(JsonDescribe, FoundValues) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(0.5), "floating point `0.5`"},
      {Json("x"), "string \"x\""},
      {Json("q\"b\\n\nt\t\x01"), "string \"q\\\"b\\\\n\\nt\\t\\u{1}\""},
      {Json("del\x7F c1\xC2\x85 \xC2\xA0"), "string \"del\\u{7f} c1\\u{85} \xC2\xA0\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::describe(c.value), c.text);
    EXPECT_EQ(json::describe(json::node_of(c.value)), c.text);
  }
}

TEST(JsonDescribe, FormatFloatIsShortestRoundTrip) {
  EXPECT_EQ(json::format_float(2020.0), "2020.0");
  EXPECT_EQ(json::format_float(0.5), "0.5");
  EXPECT_EQ(json::format_float(1e21), "1e21");
  EXPECT_EQ(json::format_float(1.5e-10), "1.5e-10");
  EXPECT_EQ(json::format_float(-3.0), "-3.0");
  // Includes the smallest positive double, 5e-324, and the largest finite one, where a formatter
  // that rounds would lose the value. The exact comparison below is deliberate: shortest form
  // still has to read back to the same bits.
  for (double v : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308}) {
    auto back = json::parse_node(json::format_float(v));
    ASSERT_TRUE(back.has_value()) << json::format_float(v);
    EXPECT_EQ(back->f, v);
  }
}

TEST(JsonConvert, ScalarConversionsAndTheirTexts) {
  // Dereferences the parse result unchecked, so it is meant for well-formed texts only.
  auto node = [](const char* text) { return *json::parse_node(text); };
  EXPECT_EQ(json::as_i64(node("-44")).value(), -44);
  EXPECT_EQ(json::as_i64(node("9223372036854775807")).value(), std::numeric_limits<std::int64_t>::max());
  // "Invalid value" means the right kind but out of range, since 2^64-1 does not fit i64; "invalid
  // type" means the wrong kind. 2020.0 is a wrong kind even though it is whole: nothing is rounded
  // or cut to fit.
  EXPECT_EQ(json::as_i64(node("18446744073709551615")).error(),
            "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20");
  EXPECT_EQ(json::as_i64(node("2020.0")).error(), "invalid type: floating point `2020.0`, expected i64 at line 1 column 6");
  EXPECT_EQ(json::as_i64(node("\"2020\"")).error(), "invalid type: string \"2020\", expected i64 at line 1 column 6");
  EXPECT_EQ(json::as_u64(node("-1")).error(), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(json::as_u32(node("4294967295")).value(), 4294967295u);
  EXPECT_EQ(json::as_u32(node("4294967296")).error(), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // Integers widen to f64, but the reverse is refused, and numbers in quotes are never taken as
  // numbers.
  EXPECT_EQ(json::as_f64(node("3")).value(), 3.0);
  EXPECT_EQ(json::as_f64(node("-3")).value(), -3.0);
  EXPECT_EQ(json::as_f64(node("\"3\"")).error(), "invalid type: string \"3\", expected f64 at line 1 column 3");
  EXPECT_EQ(json::as_flag(node("1")).error(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(json::as_flag(node("\"true\"")).error(), "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_FALSE(json::as_opt_text(node("null")).value().has_value());
  EXPECT_EQ(json::as_text(node("null")).error(), "invalid type: null, expected a string at line 1 column 4");
  // Containers are reported where they start, scalars where they end.
  EXPECT_EQ(json::as_text(node("  {\"a\":1}")).error(), "invalid type: map, expected a string at line 1 column 2");
  // The position is that of the faulty element, not of the list: the 1 is the seventh character.
  EXPECT_EQ(json::as_text_list(node("[\"a\", 1]")).error(), "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(json::as_text_list(node("null")).error(), "invalid type: null, expected a sequence at line 1 column 4");
  // From a parsed value: same texts, no position.
  EXPECT_EQ(json::as_i64(json::node_of(Json(2020.0))).error(), "invalid type: floating point `2020.0`, expected i64");
}

TEST(JsonRecords, FirstFaultDecides) {
  // Text read and value read give the same fault; the text form adds the position.
  struct Case {
    const char* text;
    const char* error;       // from a parsed value (entries in byte order)
    const char* text_error;  // from text (entries in text order)
  };
  // Entries are converted as they are met, and required fields are checked after the last one, in
  // shape order. In {"year":"2020","tags":"x"} the text reader meets year first and fails at
  // column 14, while the parsed value has tags before year in byte order and so names tags;
  // neither gets as far as the missing id. A missing field is reported at the closing brace. With
  // id and year given, tags is named and not note, because an optional field may be absent.
  const Case cases[] = {
      {"{}", "missing field `id`", "missing field `id` at line 1 column 2"},
      {R"({"year":1})", "missing field `id`", "missing field `id` at line 1 column 10"},
      {R"({"id":"a","year":1})", "missing field `tags`", "missing field `tags` at line 1 column 19"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      // Values are converted before required fields are checked.
      {R"({"year":"2020","tags":"x"})", "invalid type: string \"x\", expected a sequence",
       "invalid type: string \"2020\", expected i64 at line 1 column 14"},
      {R"({"id":null})", "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","tags":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"id":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 23"},
      {R"({"id":"a","tags":[],"year":2020.0})", "invalid type: floating point `2020.0`, expected i64",
       "invalid type: floating point `2020.0`, expected i64 at line 1 column 33"},
      {R"({"id":"a","tags":[],"year":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 47"},
      {R"({"id":"a","tags":[],"year":1,"done":1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"({"id":"a","tags":[],"year":1,"done":true,"hits":{}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 48"},
      {R"({"id":"a","tags":[],"year":1,"done":true,"hits":[{"id":"h"}]})", "missing field `score`",
       "missing field `score` at line 1 column 59"},
      {R"({"id":"a","tags":[],"year":1,"done":true,"hits":["h"]})",
       "invalid type: string \"h\", expected struct TestHit",
       "invalid type: string \"h\", expected struct TestHit at line 1 column 52"},
      {R"({"id":"a","tags":[],"year":1,"done":true,"hits":[null]})", "invalid type: null, expected struct TestHit",
       "invalid type: null, expected struct TestHit at line 1 column 53"},
      // Keys match exactly; unknown ones, however nested, are passed over.
      {R"({"ID":"a","tags":[],"year":1,"done":true,"hits":[]})", "missing field `id`",
       "missing field `id` at line 1 column 51"},
      {R"({"id":"a","x":{"y":[1,{"z":null}]},"tags":[],"year":-44,"done":true,"hits":[]})", "<ok>", "<ok>"},
      {R"({"id":"a","note":null,"tags":[],"year":1,"done":true,"hits":[["h",3]]})", "<ok>", "<ok>"},
      {"\"x\"", "invalid type: string \"x\", expected struct TestItem",
       "invalid type: string \"x\", expected struct TestItem at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error(c.text), c.error) << c.text;
    EXPECT_EQ(text_error(c.text), c.text_error) << c.text;
  }
}

TEST(JsonRecords, RepeatedKeys) {
  // From text a repeated known key fails just after the second key; a parsed value keeps the last.
  const char* text = R"({"id":"a","tags":[],"year":1,"done":true,"hits":[],"id":"b"})";
  // Column 55 is the closing quote of the second "id" key, so the fault is raised before its value
  // is read.
  EXPECT_EQ(text_error(text), "duplicate field `id` at line 1 column 55");
  auto value = json::parse(text);
  ASSERT_TRUE(value.has_value());
  // Parsing has already merged the two ids into the last one, so there is no repeat left for the
  // record reader to find.
  auto record = json::read_record(json::node_of(*value), item_shape());
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->id, "b");
  // A repeated unknown key is passed over like any unknown key.
  EXPECT_EQ(text_error(R"({"x":1,"x":2,"id":"a","tags":[],"year":1,"done":true,"hits":[]})"), "<ok>");
  // The duplicate decides even though its value is also wrong.
  EXPECT_EQ(text_error(R"({"id":"a","id":5})"), "duplicate field `id` at line 1 column 14");
}

TEST(JsonRecords, PositionalArrays) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A positional array must supply all six places: even the optional note has to be given as null.
  // Too few elements and too many have different texts, and a short inner array is reported with
  // the inner shape's name and field count.
  const Case cases[] = {
      {R"(["a",null,[],1,true,[]])", "<ok>"},
      {R"(["a",null,[]])", "invalid length 3, expected struct TestItem with 6 elements"},
      {R"(["a",null,[],1,true,[],7])", "invalid length 7, expected fewer elements in array"},
      {R"(["a",null,[],"1",true,[]])", "invalid type: string \"1\", expected i64"},
      {R"(["a",null,[],1,true,[["h"]]])", "invalid length 1, expected struct TestHit with 2 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error(c.text), c.error) << c.text;
  }
  // From text the length faults are reported after the closing bracket.
  EXPECT_EQ(text_error("[\"a\",null,[]]"), "invalid length 3, expected struct TestItem with 6 elements at line 1 column 13");
  EXPECT_EQ(text_error("[\"a\",null,[],1,true,[],7]"), "invalid length 7, expected fewer elements in array at line 1 column 25");

  // A defaulted field may be left out at the end; an optional one may not.
  auto s = json::read_record_text(R"(["n"])", settings_shape());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->name, "n");
  EXPECT_TRUE(s->extra.empty());
  // The name has no default, so an empty array fails; the 2 counts the defaulted field as well.
  EXPECT_EQ(json::read_record_text("[]", settings_shape()).error(),
            "invalid length 0, expected struct TestSettings with 2 elements at line 1 column 2");
  auto missing = json::read_record_text(R"({"name":"n"})", settings_shape());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->extra.empty());

  // Works on a copy, because hit_shape() returns a shared object that the other tests go on using.
  json::Shape<Hit> objects_only = hit_shape();
  objects_only.positional = false;
  EXPECT_EQ(json::read_record_text(R"(["h",1])", objects_only).error(),
            "invalid type: sequence, expected struct TestHit at line 1 column 0");
}

TEST(JsonRecords, ListsFailWholeOrReadInOrder) {
  // The elements of one list may differ in form: an object, a positional array, and an object with
  // its keys in another order and an unknown one added.
  auto hits = json::read_list_text(R"([{"id":"a","score":3}, ["b", 0.5], {"score":1,"id":"c","rank":9}])", hit_shape());
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].score, 3.0);
  EXPECT_EQ((*hits)[1].id, "b");
  EXPECT_EQ((*hits)[2].id, "c");

  EXPECT_TRUE(json::read_list_text(" [ ] ", hit_shape()).value().empty());
  EXPECT_TRUE(json::read_list(json::node_of(Json::array()), hit_shape()).value().empty());

  struct Case {
    const char* text;
    const char* error;
  };
  // One bad element fails the whole list, and no partial result comes back. In the first row the
  // fault is at column 53, the closing brace of the third object, although the first two were read
  // correctly.
  const Case cases[] = {
      {R"([{"id":"a","score":1},{"id":"b","score":1},{"id":"c"}])", "missing field `score` at line 1 column 53"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected a sequence at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[{\"id\":\"a\",\"score\":1},]", "trailing comma at line 1 column 23"},
      {"[{\"id\":\"a\",\n \"score\":1, \"id\":\"b\"}]", "duplicate field `id` at line 2 column 16"},
  };
  for (const auto& c : cases) {
    auto r = json::read_list_text(c.text, hit_shape());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecords, NestedRecordField) {
  struct Outer {
    Hit best;
  };
  // Without the trailing true the shape takes objects only, as the last check of this test shows.
  static const json::Shape<Outer> outer{"TestOuter", {json::record_field("best", &Outer::best, &hit_shape)}};
  auto ok = json::read_record_text(R"({"best":{"id":"x","score":2}})", outer);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->best.id, "x");
  // The missing field is reported at the inner object's closing brace, column 18, not at the end
  // of the outer record.
  EXPECT_EQ(json::read_record_text(R"({"best":{"id":"x"}})", outer).error(), "missing field `score` at line 1 column 18");
  EXPECT_EQ(json::read_record_text(R"([{"id":"x","score":2}])", outer).error(),
            "invalid type: sequence, expected struct TestOuter at line 1 column 0");
}

// The shape writes what it reads: keys in field order, absent values and non-finite numbers as null,
// nested lists and records through their own shapes; the written text reads back to the same record.
TEST(JsonWrite, RecordsThroughTheirShapes) {
  struct Outer {
    Item item;
    std::string name;
  };
  static const json::Shape<Outer> outer{
      "TestOuter", {json::record_field("item", &Outer::item, &item_shape), json::text_field("name", &Outer::name)}};
  // Holds an absent note and a score that is not a number, two values JSON has no direct form for;
  // both are expected as null.
  Outer value{{"a", std::nullopt, {"x", "y"}, -3, true, {{"h1", 0.5}, {"h2", std::nan("")}}}, "n"};
  const std::string text = json::write_compact(json::write_record(value, outer));
  EXPECT_EQ(text, R"({"item":{"id":"a","note":null,"tags":["x","y"],"year":-3,"done":true,)"
                  R"("hits":[{"id":"h1","score":0.5},{"id":"h2","score":null}]},"name":"n"})");
  // The second hit goes before the reading test, as its NaN was written as null and could not come
  // back as the same number.
  value.item.hits.pop_back();
  value.item.note = "kept";
  auto back = json::read_record_text(json::write_pretty(json::write_record(value, outer)), outer);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->item.note, "kept");
  EXPECT_EQ(back->item.tags, value.item.tags);
  EXPECT_EQ(back->item.hits.size(), 1u);
  EXPECT_EQ(back->item.hits[0].score, 0.5);
  EXPECT_EQ(json::write_compact(json::write_list(std::vector<Hit>{}, hit_shape())), "[]");
}

TEST(JsonWrite, CompactAndPrettyForms) {
  // Keeps keys in the order of insertion, unlike Json, so the expected text starts with z. The
  // entries cover empty containers, a whole float, text needing escapes and a mixed list.
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = OrderedJson::array();
  ordered["m"] = OrderedJson::object();
  ordered["f"] = 1.0;
  ordered["s"] = "中文\n\"q\"\x01";
  ordered["l"] = {true, nullptr, -2, 1e21};
  // 1.0 keeps its fraction, since a bare 1 would be read back as an integer. Characters beyond
  // ASCII are written as they are, while control characters are escaped.
  EXPECT_EQ(json::write_compact(ordered), "{\"z\":1,\"a\":[],\"m\":{},\"f\":1.0,\"s\":\"中文\\n\\\"q\\\"\\u0001\",\"l\":[true,null,-2,1e21]}");
  // Two spaces of indent per level, but empty containers stay closed on one line and there is no
  // line break at the end.
  EXPECT_EQ(json::write_pretty(ordered),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"f\": 1.0,\n"
            "  \"s\": \"中文\\n\\\"q\\\"\\u0001\",\n"
            "  \"l\": [\n"
            "    true,\n"
            "    null,\n"
            "    -2,\n"
            "    1e21\n"
            "  ]\n"
            "}");
  // Converting to Json sorts the keys, so "a" now comes first; callers that care about order must
  // stay with OrderedJson.
  Json sorted = Json(ordered);
  EXPECT_EQ(json::write_compact(sorted).substr(0, 12), "{\"a\":[],\"f\":");
  EXPECT_EQ(json::write_compact(Json::array()), "[]");
  EXPECT_EQ(json::write_pretty(Json::object()), "{}");
}

TEST(JsonWrite, OddValuesDoNotThrow) {
  // FF can never occur in UTF-8, and C3 needs a second byte that '(' is not. Each is replaced by
  // U+FFFD, bytes EF BF BD, and the '(' after it survives. NaN and infinity have no JSON form and
  // become null.
  Json bad = {{"s", std::string("ok\xFF\xC3(end")}, {"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(json::write_compact(bad), "{\"inf\":null,\"nan\":null,\"s\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD(end\"}");
  // A truncated sequence at the very end is replaced too.
  EXPECT_EQ(json::write_compact(Json(std::string("a\xE4\xB8"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWrite, RoundTrips) {
  const char* text = R"({"a":[1,-2,0.1,1e-7,18446744073709551615,-9223372036854775808,2020.0],"b":{"c":"中\u0000✓","d":[[],{}]},"e":false,"f":null})";
  auto first = json::parse(text);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The unary plus turns both lambdas into plain function pointers, giving them the common type
  // that the braced list needs.
  for (auto writer : {+[](const Json& j) { return json::write_compact(j); }, +[](const Json& j) { return json::write_pretty(j); }}) {
    auto written = writer(*first);
    auto again = json::parse(written);
    ASSERT_TRUE(again.has_value()) << written;
    EXPECT_EQ(*again, *first);
    // Writing the re-read value must give the very same text, which catches changes of form that
    // equality lets through, such as 2020.0 coming out as 2020.
    EXPECT_EQ(writer(*again), written);
  }
  EXPECT_TRUE((*first)["a"][6].is_number_float());
  EXPECT_EQ(json::write_compact((*first)["a"]), "[1,-2,0.1,1e-7,18446744073709551615,-9223372036854775808,2020.0]");
}
