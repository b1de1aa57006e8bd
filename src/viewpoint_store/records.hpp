#pragma once
// Library record types, each declared once in a field table (records.cpp) that gives every field's
// JSON key and stored column. From it come the JSON reader (Shape) and writer (keys in table order,
// absent values as null), the select list, the row mapper (columns found by name) and the values an
// insert binds.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store {

// One search hit; also the element of the citation lists of annotations and viewpoints.
struct DesktopLocalRagHitRecord {
  std::string id;
  std::string kind;
  std::string title;
  std::string snippet;
  std::string citation;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::optional<std::string> target_id;
  std::optional<std::string> block_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> relative_path;
  std::optional<std::string> file_kind;
  double score = 0;
  std::string updated_at;
  bool operator==(const DesktopLocalRagHitRecord&) const = default;
};

// One row of `local_article_captures`.
struct DesktopLocalArticleRecord {
  std::string id;
  std::string title;
  std::optional<std::string> author_string;
  std::string source_url;
  std::optional<std::string> canonical_url;
  std::optional<std::string> site_name;
  std::optional<std::string> published_at;
  std::string summary;
  std::optional<std::string> markdown_key;
  std::vector<std::string> image_keys;
  std::optional<std::string> cover_image_url;
  std::string created_at;
  std::string updated_at;
  std::string sync_status;
  std::optional<std::string> latest_ingest_id;
  std::optional<std::string> remote_entity_type;
  std::optional<std::string> remote_entity_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> remote_message;
  std::optional<std::string> remote_updated_at;
  std::string version_hash;
  bool operator==(const DesktopLocalArticleRecord&) const = default;
};

// One row of `papers`.
struct DesktopLocalPaperRecord {
  std::string id;
  std::string title;
  std::vector<std::string> authors;
  std::int64_t year = 0;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::string source_url;
  std::optional<std::string> pdf_url;
  std::string abstract_text;
  std::string created_at;
  std::string updated_at;
  std::string sync_status;
  std::optional<std::string> latest_ingest_id;
  std::optional<std::string> remote_entity_type;
  std::optional<std::string> remote_entity_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> remote_message;
  std::optional<std::string> remote_updated_at;
  std::string version_hash;
  bool operator==(const DesktopLocalPaperRecord&) const = default;
};

// One row of `books`.
struct DesktopLocalBookRecord {
  std::string id;
  std::string title;
  std::optional<std::string> author_string;
  std::optional<std::string> isbn;
  std::optional<std::string> cover_image_url;
  std::string source_url;
  std::string created_at;
  std::string updated_at;
  std::string sync_status;
  std::optional<std::string> latest_ingest_id;
  std::optional<std::string> remote_entity_type;
  std::optional<std::string> remote_entity_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> remote_message;
  std::optional<std::string> remote_updated_at;
  std::string version_hash;
  bool operator==(const DesktopLocalBookRecord&) const = default;
};

// One row of `annotations`. `note` lives in `content`, `is_paid` in `is_paid_layer`, `author` in
// `author_name`.
struct DesktopLocalAnnotationRecord {
  std::string id;
  std::string target_type;
  std::string target_id;
  std::string block_id;
  std::string selected_text;
  std::string note;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::vector<DesktopLocalRagHitRecord> citations;
  std::string type;
  bool is_paid = false;
  std::int64_t price = 0;
  bool is_unlocked = true;
  std::string author;
  std::string created_at;
  std::string updated_at;
  std::string sync_status;
  std::string version_hash;
  std::optional<std::string> highlight_color;
  bool operator==(const DesktopLocalAnnotationRecord&) const = default;
};

// One row of `viewpoints`.
struct DesktopViewpointRecord {
  std::string id;
  std::string content;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::vector<DesktopLocalRagHitRecord> citations;
  bool is_private = false;
  std::string created_at;
  std::string updated_at;
  std::string sync_status;
  std::string version_hash;
  bool operator==(const DesktopViewpointRecord&) const = default;
};

// One row of `flashcards` (no sync bookkeeping). Defaults are the table's.
struct DesktopLocalFlashcardRecord {
  std::string id;
  std::string front;
  std::string back;
  std::string source;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::int64_t level = 1;
  std::int64_t days_until_review = 0;
  std::int64_t review_count = 0;
  std::optional<std::string> last_reviewed_at;
  double ease = 2.5;
  std::int64_t rep = 0;
  std::int64_t interval = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const DesktopLocalFlashcardRecord&) const = default;
};

// One row of `extension_clips`; written to JSON only, never read from it.
struct DesktopExtensionClipRecord {
  std::string id;
  std::string extension_id;
  std::optional<std::string> url;
  std::optional<std::string> page_title;
  std::optional<std::string> selected_text;
  std::optional<std::string> note;
  std::optional<std::string> html_base64;
  std::optional<std::string> source;
  std::string created_at;
  std::string updated_at;
  std::string sync_status;
  std::string version_hash;
  bool operator==(const DesktopExtensionClipRecord&) const = default;
};

// ---- Field tables.
// One field of a record: its JSON key with reader and writer, and its stored column when it has one.
template <class R>
struct RecordField {
  core::json::Field<R> json;
  std::optional<core::sqlite::Column<R>> column;
};

template <class R>
struct RecordTable {
  core::json::Shape<R> shape;                      // every field, positional form accepted
  std::vector<core::sqlite::Column<R>> columns;    // the stored fields, in table order
  std::string select_list;                         // their names: "id, title, ..."
  std::string placeholders;                        // "?1, ..., ?N" for an insert of select_list
  std::string insert_clause;                       // "(id, title, ...) VALUES (?1, ?2, ...)"
  // " ON CONFLICT(id) DO UPDATE SET title = excluded.title, ...": every column after the first, the key.
  std::string upsert_clause;
  RecordTable(std::string_view type_name, std::vector<RecordField<R>> fields) {
    shape.type_name = type_name;
    shape.positional = true;
    for (auto& field : fields) {
      shape.fields.push_back(std::move(field.json));
      if (field.column) columns.push_back(std::move(*field.column));
    }
    select_list = core::sqlite::column_list(columns);
    placeholders = core::sqlite::placeholders(columns.size());
    insert_clause = "(" + select_list + ") VALUES (" + placeholders + ")";
    if (!columns.empty()) {
      upsert_clause = " ON CONFLICT(" + std::string(columns.front().name) + ") DO UPDATE SET ";
      for (std::size_t c = 1; c < columns.size(); ++c) {
        if (c > 1) upsert_clause += ", ";
        upsert_clause += std::string(columns[c].name) + " = excluded." + std::string(columns[c].name);
      }
    }
  }
  core::Result<R> read_row(const core::sqlite::Statement& row) const { return core::sqlite::read_row(row, columns); }
  core::Result<std::vector<core::sqlite::Param>> bound_values(const R& record) const {
    return core::sqlite::bound_values(record, columns);
  }
  core::OrderedJson to_json(const R& record) const { return core::json::write_record(record, shape); }
};

const RecordTable<DesktopLocalRagHitRecord>& rag_hit_table();  // JSON only: stored inside citation lists
const RecordTable<DesktopLocalArticleRecord>& article_table();
const RecordTable<DesktopLocalPaperRecord>& paper_table();
const RecordTable<DesktopLocalBookRecord>& book_table();
const RecordTable<DesktopLocalAnnotationRecord>& annotation_table();
const RecordTable<DesktopViewpointRecord>& viewpoint_table();
const RecordTable<DesktopLocalFlashcardRecord>& flashcard_table();
const RecordTable<DesktopExtensionClipRecord>& extension_clip_table();

// ---- Row mappers over each table's select list. A malformed list column reads as an empty list; the
// other columns fail the row with the database layer's text, except the lenient ones named below.
core::Result<DesktopLocalArticleRecord> row_to_article(const core::sqlite::Statement& row);
// NULL in `title`, `source_url` or `abstract_text` (older tables allow it) reads as empty text.
core::Result<DesktopLocalPaperRecord> row_to_paper(const core::sqlite::Statement& row);
core::Result<DesktopLocalBookRecord> row_to_book(const core::sqlite::Statement& row);
// `highlight_color` never fails the row: missing or not text reads as absent.
core::Result<DesktopLocalAnnotationRecord> row_to_annotation(const core::sqlite::Statement& row);
core::Result<DesktopViewpointRecord> row_to_viewpoint(const core::sqlite::Statement& row);
// Unreadable `ease`, `rep`, `interval` read as 2.5, 0, 0.
core::Result<DesktopLocalFlashcardRecord> row_to_flashcard(const core::sqlite::Statement& row);
core::Result<DesktopExtensionClipRecord> row_to_extension_clip(const core::sqlite::Statement& row);

// ---- JSON readers (core::json::read_record / read_list / *_text with these shapes). Every shape
// also accepts the positional form (an array of the values in field order).
const core::json::Shape<DesktopLocalRagHitRecord>& rag_hit_shape();
const core::json::Shape<DesktopLocalArticleRecord>& article_shape();
const core::json::Shape<DesktopLocalPaperRecord>& paper_shape();
const core::json::Shape<DesktopLocalBookRecord>& book_shape();
const core::json::Shape<DesktopLocalAnnotationRecord>& annotation_shape();
const core::json::Shape<DesktopViewpointRecord>& viewpoint_shape();
const core::json::Shape<DesktopLocalFlashcardRecord>& flashcard_shape();

// ---- JSON writers.
core::OrderedJson to_json(const DesktopLocalRagHitRecord& record);
core::OrderedJson to_json(const DesktopLocalArticleRecord& record);
core::OrderedJson to_json(const DesktopLocalPaperRecord& record);
core::OrderedJson to_json(const DesktopLocalBookRecord& record);
core::OrderedJson to_json(const DesktopLocalAnnotationRecord& record);
core::OrderedJson to_json(const DesktopViewpointRecord& record);
core::OrderedJson to_json(const DesktopLocalFlashcardRecord& record);
core::OrderedJson to_json(const DesktopExtensionClipRecord& record);

// A list of any record kind as a JSON array ("[]" when empty).
template <class T>
core::OrderedJson to_json(const std::vector<T>& records) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

// The stored text of `citations_json`: the compact array of the hits.
std::string citations_to_json_text(const std::vector<DesktopLocalRagHitRecord>& citations);

// The record's written form as a TypeScript object type, one member per written field in table order.
// A type rather than an interface, so a record also passes where a plain object is taken.
template <class R>
std::string typescript_type(const core::json::Shape<R>& shape) {
  std::string out = "export type " + std::string(shape.type_name) + " = {\n";
  for (const auto& field : shape.fields) {
    if (!field.write) continue;
    out += "  " + std::string(field.key) + ": " + (field.written_type.empty() ? "unknown" : field.written_type) + ";\n";
  }
  return out + "};\n";
}

// ---- One line per field: JSON key, stored column, member. The tables of every stored record are
// made of these, so a record's JSON form, its row mapping and its bound values cannot drift apart.
namespace fields {

// A `_json` list column: NULL, or text that is not exactly a JSON array of the expected kind, reads as
// an empty list. Only a value that is not text at all fails (the caller's read of the column).
std::vector<std::string> text_list_of(const std::optional<std::string>& text);
std::vector<DesktopLocalRagHitRecord> hits_of(const std::optional<std::string>& text);
// A column of JSON text: NULL, or text that is not one whole JSON value, reads as absent.
std::optional<core::Json> json_of(const std::optional<std::string>& text);

// A column holding JSON text: read leniently through `parse`, stored as the compact text `write` makes.
template <class R, class T, class Parse, class Write>
core::sqlite::Column<R> json_text_column(std::string_view name, T R::*member, Parse parse, Write write) {
  return core::sqlite::Column<R>{
      name,
      [member, parse](R& record, const core::sqlite::Statement& row, const core::Result<int>& index) -> core::Status {
        if (!index) return core::fail(index.error());
        auto text = row.get_opt_text(*index);
        if (!text) return core::fail(text.error());
        record.*member = parse(*text);
        return {};
      },
      [member, write](const R& record) -> core::Result<core::sqlite::Param> {
        try {
          return write(record.*member);
        } catch (const std::exception& error) {
          return core::fail(error.what());
        }
      }};
}

template <class R>
RecordField<R> text(std::string_view key, std::string_view column, std::string R::*member) {
  return {core::json::text_field(key, member), core::sqlite::text_column(column, member)};
}
template <class R>
RecordField<R> opt_text(std::string_view key, std::string_view column, std::optional<std::string> R::*member) {
  return {core::json::opt_text_field(key, member), core::sqlite::opt_text_column(column, member)};
}
template <class R>
RecordField<R> flag(std::string_view key, std::string_view column, bool R::*member) {
  return {core::json::flag_field(key, member), core::sqlite::bool_column(column, member)};
}
template <class R>
RecordField<R> i64(std::string_view key, std::string_view column, std::int64_t R::*member) {
  return {core::json::i64_field(key, member), core::sqlite::i64_column(column, member)};
}
template <class R>
RecordField<R> f64(std::string_view key, std::string_view column, double R::*member) {
  return {core::json::f64_field(key, member), core::sqlite::f64_column(column, member)};
}
// A size or count kept in an INTEGER column; a negative stored value reads as 0.
template <class R>
RecordField<R> u64(std::string_view key, std::string_view column, std::uint64_t R::*member) {
  return {core::json::u64_field(key, member),
          core::sqlite::Column<R>{
              column,
              [member](R& record, const core::sqlite::Statement& row, const core::Result<int>& index) -> core::Status {
                if (!index) return core::fail(index.error());
                auto value = row.get_i64(*index);
                if (!value) return core::fail(value.error());
                record.*member = *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
                return {};
              },
              [member](const R& record) -> core::Result<core::sqlite::Param> {
                return core::sqlite::Param(static_cast<std::int64_t>(record.*member));
              }}};
}
template <class R>
RecordField<R> text_list(std::string_view key, std::string_view column, std::vector<std::string> R::*member) {
  return {core::json::text_list_field(key, member),
          json_text_column(column, member, &text_list_of, [](const std::vector<std::string>& v) {
            return core::sqlite::Param(core::json::write_compact(core::OrderedJson(v)));
          })};
}
template <class R>
RecordField<R> citations(std::string_view key, std::string_view column,
                         std::vector<DesktopLocalRagHitRecord> R::*member) {
  return {core::json::list_field(key, member, &rag_hit_shape),
          json_text_column(column, member, &hits_of, [](const std::vector<DesktopLocalRagHitRecord>& v) {
            return core::sqlite::Param(citations_to_json_text(v));
          })};
}
// Any JSON value kept as JSON text; stored text that does not parse (or NULL) reads as `fallback`. With
// a null fallback the column holds NULL for none, so a null value binds NULL.
template <class R>
RecordField<R> json_value(std::string_view key, std::string_view column, core::Json R::*member, core::Json fallback) {
  const bool null_is_none = fallback.is_null();
  return {core::json::json_value_field(key, member),
          json_text_column(
              column, member,
              [fallback](const std::optional<std::string>& text) { return json_of(text).value_or(fallback); },
              [null_is_none](const core::Json& v) {
                return null_is_none && v.is_null() ? core::sqlite::Param(nullptr)
                                                   : core::sqlite::Param(core::json::write_compact(v));
              })};
}
// The same, absent when the stored text is NULL or does not parse; absent binds NULL.
template <class R>
RecordField<R> opt_json_value(std::string_view key, std::string_view column, std::optional<core::Json> R::*member) {
  return {core::json::opt_json_value_field(key, member),
          json_text_column(column, member, &json_of, [](const std::optional<core::Json>& v) {
            return v ? core::sqlite::Param(core::json::write_compact(*v)) : core::sqlite::Param(nullptr);
          })};
}
// The shape of a table, where a nested record's field wants its reader: &shape_of<R, table>.
template <class R, const RecordTable<R>& (*Table)()>
const core::json::Shape<R>& shape_of() {
  return Table().shape;
}
// JSON only: the record has no column for it.
template <class R>
RecordField<R> unstored(core::json::Field<R> field) {
  return {std::move(field), std::nullopt};
}
// The same field with another column reader (the lenient ones).
template <class R>
RecordField<R> stored_as(RecordField<R> field, core::sqlite::Column<R> column) {
  field.column = std::move(column);
  return field;
}

}  // namespace fields

}  // namespace vessa::viewpoint_store
