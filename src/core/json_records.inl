#pragma once
// Template bodies of the record readers, writers and field helpers declared in core/json.hpp.
#include <cmath>

namespace vessa::core::json {
namespace detail {

inline std::string struct_expected(std::string_view type_name) { return "struct " + std::string(type_name); }

inline std::string struct_length_expected(std::string_view type_name, std::size_t fields) {
  return struct_expected(type_name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

inline std::string position_of(const std::vector<Position>& ends, std::size_t index) {
  if (index >= ends.size()) return {};
  return " at line " + std::to_string(ends[index].line) + " column " + std::to_string(ends[index].column);
}

template <class R>
Result<R> read_object(const Node& node, const Shape<R>& shape) {
  R record{};
  std::vector<bool> seen(shape.fields.size(), false);
  for (std::size_t e = 0; e < node.entries.size(); ++e) {
    const auto& [key, value] = node.entries[e];
    std::size_t f = 0;
    while (f < shape.fields.size() && shape.fields[f].key != key) ++f;
    if (f == shape.fields.size()) continue;  // unknown keys are passed over unread
    if (seen[f] && node.from_text()) return fail(duplicate_field(key) + position_of(node.key_ends, e));
    seen[f] = true;
    if (auto stored = shape.fields[f].read(record, value); !stored) return fail(stored.error());
  }
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (seen[f]) continue;
    const auto& field = shape.fields[f];
    if (!field.when_missing) return fail(missing_field(field.key) + at_end(node));
    field.when_missing(record);
  }
  return record;
}

template <class R>
Result<R> read_positional(const Node& node, const Shape<R>& shape) {
  R record{};
  const std::size_t present = node.items.size();
  const std::size_t expected = shape.fields.size();
  for (std::size_t f = 0; f < expected; ++f) {
    const auto& field = shape.fields[f];
    if (f < present) {
      if (auto stored = field.read(record, node.items[f]); !stored) return fail(stored.error());
    } else if (field.default_in_sequence && field.when_missing) {
      field.when_missing(record);
    } else {
      return fail(invalid_length(present, struct_length_expected(shape.type_name, expected)) + at_end(node));
    }
  }
  if (present > expected) return fail(invalid_length(present, "fewer elements in array") + at_end(node));
  return record;
}

}  // namespace detail

template <class R>
Result<R> read_record(const Node& node, const Shape<R>& shape) {
  if (node.kind == Node::Kind::Object) return detail::read_object(node, shape);
  if (node.kind == Node::Kind::Array && shape.positional) return detail::read_positional(node, shape);
  return fail(invalid_type_at(node, detail::struct_expected(shape.type_name)));
}

template <class R>
Result<std::vector<R>> read_list(const Node& node, const Shape<R>& shape) {
  if (node.kind != Node::Kind::Array) return fail(invalid_type_at(node, "a sequence"));
  std::vector<R> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto record = read_record(item, shape);
    if (!record) return fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

template <class R>
Result<R> read_record_text(std::string_view text, const Shape<R>& shape) {
  auto node = parse_node(text);
  if (!node) return fail(node.error());
  return read_record(*node, shape);
}

template <class R>
Result<std::vector<R>> read_list_text(std::string_view text, const Shape<R>& shape) {
  auto node = parse_node(text);
  if (!node) return fail(node.error());
  return read_list(*node, shape);
}

template <class R>
OrderedJson write_record(const R& record, const Shape<R>& shape) {
  OrderedJson out = OrderedJson::object();
  for (const auto& field : shape.fields) {
    if (field.write) field.write(record, out);
  }
  return out;
}

template <class R>
OrderedJson write_list(const std::vector<R>& records, const Shape<R>& shape) {
  OrderedJson out = OrderedJson::array();
  for (const auto& record : records) out.push_back(write_record(record, shape));
  return out;
}

namespace detail {
// The value as the writer puts it: optionals absent as null, non-finite numbers as null (JSON has no
// text for them).
inline OrderedJson written(const std::string& value) { return OrderedJson(value); }
inline OrderedJson written(bool value) { return OrderedJson(value); }
inline OrderedJson written(std::int64_t value) { return OrderedJson(value); }
inline OrderedJson written(double value) {
  return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}
inline OrderedJson written(const std::optional<std::string>& value) { return or_null(value); }
inline OrderedJson written(const std::vector<std::string>& value) { return OrderedJson(value); }
inline OrderedJson written(std::uint64_t value) { return OrderedJson(value); }

// The TypeScript notation of each member type a helper writes.
inline std::string written_type_of(const std::string*) { return "string"; }
inline std::string written_type_of(const bool*) { return "boolean"; }
inline std::string written_type_of(const std::int64_t*) { return "number"; }
inline std::string written_type_of(const std::uint64_t*) { return "number"; }
inline std::string written_type_of(const double*) { return "number"; }
inline std::string written_type_of(const std::optional<std::string>*) { return "string | null"; }
inline std::string written_type_of(const std::vector<std::string>*) { return "string[]"; }

template <class R>
Field<R> typed(Field<R> field, std::string type) {
  field.written_type = std::move(type);
  return field;
}

template <class R, class T, class Convert, class Write>
Field<R> member_field(std::string_view key, T R::*member, Convert convert, Write write) {
  return Field<R>{key,
                  [member, convert](R& record, const Node& node) -> Status {
                    auto value = convert(node);
                    if (!value) return fail(value.error());
                    record.*member = std::move(*value);
                    return {};
                  },
                  {},
                  false,
                  [key, member, write](const R& record, OrderedJson& object) { object[key] = write(record.*member); }};
}

template <class R, class T, class Convert>
Field<R> member_field(std::string_view key, T R::*member, Convert convert) {
  return typed(member_field(key, member, convert, [](const T& value) { return written(value); }),
               written_type_of(static_cast<const T*>(nullptr)));
}
}  // namespace detail

template <class R>
Field<R> text_field(std::string_view key, std::string R::*member) {
  return detail::member_field(key, member, &as_text);
}

template <class R>
Field<R> opt_text_field(std::string_view key, std::optional<std::string> R::*member) {
  auto field = detail::member_field(key, member, &as_opt_text);
  field.when_missing = [member](R& record) { record.*member = std::nullopt; };
  return field;
}

template <class R>
Field<R> flag_field(std::string_view key, bool R::*member) {
  return detail::member_field(key, member, &as_flag);
}

template <class R>
Field<R> i64_field(std::string_view key, std::int64_t R::*member) {
  return detail::member_field(key, member, &as_i64);
}

template <class R>
Field<R> f64_field(std::string_view key, double R::*member) {
  return detail::member_field(key, member, &as_f64);
}

template <class R>
Field<R> text_list_field(std::string_view key, std::vector<std::string> R::*member) {
  return detail::member_field(key, member, &as_text_list);
}

template <class R, class T>
Field<R> list_field(std::string_view key, std::vector<T> R::*member, const Shape<T>& (*shape)()) {
  return detail::typed(detail::member_field(
                           key, member, [shape](const Node& node) { return read_list(node, shape()); },
                           [shape](const std::vector<T>& value) { return write_list(value, shape()); }),
                       std::string(shape().type_name) + "[]");
}

template <class R, class T>
Field<R> record_field(std::string_view key, T R::*member, const Shape<T>& (*shape)()) {
  return detail::typed(detail::member_field(
                           key, member, [shape](const Node& node) { return read_record(node, shape()); },
                           [shape](const T& value) { return write_record(value, shape()); }),
                       std::string(shape().type_name));
}

template <class R>
Field<R> u64_field(std::string_view key, std::uint64_t R::*member) {
  return detail::member_field(key, member, &as_u64);
}

template <class R, class T>
Field<R> opt_record_field(std::string_view key, std::optional<T> R::*member, const Shape<T>& (*shape)()) {
  auto field = detail::typed(
      detail::member_field(
          key, member,
          [shape](const Node& node) -> Result<std::optional<T>> {
            if (node.kind == Node::Kind::Null) return std::optional<T>();
            auto record = read_record(node, shape());
            if (!record) return fail(record.error());
            return std::optional<T>(std::move(*record));
          },
          [shape](const std::optional<T>& value) {
            return value ? write_record(*value, shape()) : OrderedJson(nullptr);
          }),
      std::string(shape().type_name) + " | null");
  field.when_missing = [member](R& record) { record.*member = std::nullopt; };
  return field;
}

template <class R>
Field<R> json_value_field(std::string_view key, Json R::*member) {
  return detail::typed(detail::member_field(
                           key, member, [](const Node& node) -> Result<Json> { return to_json(node); },
                           [](const Json& value) { return OrderedJson(value); }),
                       "unknown");
}

template <class R>
Field<R> opt_json_value_field(std::string_view key, std::optional<Json> R::*member) {
  auto field = detail::typed(
      detail::member_field(
          key, member,
          [](const Node& node) -> Result<std::optional<Json>> {
            if (node.kind == Node::Kind::Null) return std::optional<Json>();
            return std::optional<Json>(to_json(node));
          },
          [](const std::optional<Json>& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }),
      "unknown");
  field.when_missing = [member](R& record) { record.*member = std::nullopt; };
  return field;
}

template <class R>
Field<R> defaulted(Field<R> field) {
  field.when_missing = [](R&) {};
  field.default_in_sequence = true;
  return field;
}

}  // namespace vessa::core::json
