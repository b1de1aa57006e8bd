#pragma once
// Each command declared once: its name, whether it runs on the task pool, its typed arguments in
// decode order, and a handler that receives their values. The dispatcher's decoding, the table's
// argument lists and the front-end's command types all come from that one registration.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {

// One declared argument: what it is (for the table and the front-end) and how its value is read.
template <class T>
struct Arg {
  ArgSpec spec;
  std::function<Result<T>(const Args&)> read;
};

namespace arg {
Arg<std::string> text(std::string_view key);
Arg<std::optional<std::string>> opt_text(std::string_view key);
Arg<bool> flag(std::string_view key);
Arg<std::optional<bool>> opt_flag(std::string_view key);
Arg<std::int64_t> i64(std::string_view key);
Arg<std::optional<std::int64_t>> opt_i64(std::string_view key);
Arg<std::optional<std::uint32_t>> opt_u32(std::string_view key);
Arg<std::optional<std::uint64_t>> opt_u64(std::string_view key);
Arg<std::optional<double>> opt_f64(std::string_view key);
Arg<std::vector<std::string>> text_list(std::string_view key);
// Any JSON value, null included; only a missing key is refused. Its reader is the handler's operation.
Arg<core::Json> value(std::string_view key);

template <class R>
Arg<R> record(std::string_view key, const core::json::Shape<R>& shape) {
  return {{key, ArgKind::Record, false, shape.type_name},
          [key, &shape](const Args& a) { return a.record(key, shape); }};
}
template <class R>
Arg<std::vector<R>> records(std::string_view key, const core::json::Shape<R>& shape) {
  return {{key, ArgKind::RecordList, false, shape.type_name},
          [key, &shape](const Args& a) { return a.records(key, shape); }};
}
template <class R>
Arg<std::optional<std::vector<R>>> opt_records(std::string_view key, const core::json::Shape<R>& shape) {
  return {{key, ArgKind::RecordList, true, shape.type_name},
          [key, &shape](const Args& a) { return a.opt_records(key, shape); }};
}

// The value read as declared, then checked or converted by `step(args, value)` (a Result); its
// failure rejects the call in the argument's turn. The declaration seen by the table stays the same.
template <class T, class F>
auto then(Arg<T> declared, F step) -> Arg<typename std::invoke_result_t<const F&, const Args&, T>::value_type> {
  using U = typename std::invoke_result_t<const F&, const Args&, T>::value_type;
  return {declared.spec, [read = std::move(declared.read), step = std::move(step)](const Args& a) -> Result<U> {
            auto value = read(a);
            if (!value) return std::unexpected(std::move(value).error());
            return step(a, std::move(*value));
          }};
}
}  // namespace arg

namespace detail {
// Reads the arguments in declared order; the first failure is the call's rejection.
template <class... Ts, std::size_t... I>
Result<std::tuple<Ts...>> decode(const std::tuple<Arg<Ts>...>& declared, const Args& args, std::index_sequence<I...>) {
  if constexpr (sizeof...(Ts) == 0) {
    return std::tuple<>{};
  } else {
    std::tuple<std::optional<Ts>...> values;
    std::optional<typename Result<std::tuple<Ts...>>::error_type> failure;
    auto read = [&](auto index) {
      constexpr std::size_t n = decltype(index)::value;
      auto value = std::get<n>(declared).read(args);
      if (!value) {
        failure.emplace(std::move(value).error());
        return false;
      }
      std::get<n>(values).emplace(std::move(*value));
      return true;
    };
    (void)(read(std::integral_constant<std::size_t, I>{}) && ...);
    if (failure) return std::unexpected(std::move(*failure));
    return std::tuple<Ts...>(std::move(*std::get<I>(values))...);
  }
}
}  // namespace detail

// A command's declaration waiting for its handler.
template <class... Ts>
class Declared {
 public:
  Declared(std::string_view name, bool async, Arg<Ts>... args)
      : name_(name), async_(async), args_(std::move(args)...) {}

  // The entry: the values in declared order go to `handler`, followed by the application when the
  // handler takes it; it answers with a Result<OrderedJson>.
  template <class F>
  Command run(F handler) && {
    std::vector<ArgSpec> specs;
    std::apply([&specs](const auto&... each) { (specs.push_back(each.spec), ...); }, args_);
    auto run = [args = std::move(args_), handler = std::move(handler)](const Args& reader,
                                                                       AppHandle& app) -> Result<OrderedJson> {
      auto values = detail::decode(args, reader, std::index_sequence_for<Ts...>{});
      if (!values) return std::unexpected(std::move(values).error());
      return std::apply(
          [&](auto&&... value) -> Result<OrderedJson> {
            if constexpr (std::is_invocable_v<const F&, Ts&&..., AppHandle&>)
              return handler(std::move(value)..., app);
            else
              return handler(std::move(value)...);
          },
          std::move(*values));
    };
    return Command{std::string(name_), async_, std::move(run), std::move(specs)};
  }

 private:
  std::string_view name_;
  bool async_;
  std::tuple<Arg<Ts>...> args_;
};

// A command answered on the calling thread, and one answered from the task pool.
template <class... Ts>
Declared<Ts...> command(std::string_view name, Arg<Ts>... args) {
  return Declared<Ts...>(name, false, std::move(args)...);
}
template <class... Ts>
Declared<Ts...> async_command(std::string_view name, Arg<Ts>... args) {
  return Declared<Ts...>(name, true, std::move(args)...);
}

// A fresh table: every command of the program in registration order, the window's own last.
CommandTable build_command_table();

// The front-end's command types (TypeScript): for each command its argument keys and their types,
// optional ones optional; a record is typed by the front-end's ArgRecords entry of its name.
std::string typescript_command_types(const CommandTable& table);

}  // namespace vessa::lib
