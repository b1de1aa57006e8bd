#pragma once
// Record readers of Args (templates, so they live beside the declaration).

namespace vessa::lib {

template <class R>
Result<R> Args::record(std::string_view key, const core::json::Shape<R>& shape) const {
  const Json* value = find(key);
  if (value == nullptr) return core::fail(missing_text(key));
  auto read = core::json::read_record(core::json::node_of(*value), shape);
  if (!read) return core::fail(invalid_text(key, read.error()));
  return read;
}

template <class R>
Result<std::vector<R>> Args::records(std::string_view key, const core::json::Shape<R>& shape) const {
  const Json* value = find(key);
  if (value == nullptr) return core::fail(missing_text(key));
  auto read = core::json::read_list(core::json::node_of(*value), shape);
  if (!read) return core::fail(invalid_text(key, read.error()));
  return read;
}

template <class R>
Result<std::optional<std::vector<R>>> Args::opt_records(std::string_view key,
                                                       const core::json::Shape<R>& shape) const {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<R>>{};
  auto read = core::json::read_list(core::json::node_of(*value), shape);
  if (!read) return core::fail(invalid_text(key, read.error()));
  return std::optional<std::vector<R>>(std::move(*read));
}

}  // namespace vessa::lib
