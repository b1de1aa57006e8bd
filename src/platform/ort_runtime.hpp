#pragma once
// ONNX Runtime, loaded from a shared library at run time (never linked): one process-wide
// environment, sessions from model files, their input and output descriptions, tensors and runs.
// Every failure is a finished text; the runtime's own messages are passed on unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct OrtApi;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;

namespace vessa::platform::ort {

enum class ElementType {
  Undefined, Float32, Uint8, Int8, Uint16, Int16, Int32, Int64, String, Bool, Float16, Float64,
  Uint32, Uint64, Complex64, Complex128, Bfloat16, Other
};
// "Float32", "Int64", ... as the value-type descriptions spell them.
std::string_view element_type_name(ElementType type);

enum class ValueKind { Tensor, SparseTensor, Sequence, Map, Optional, Unknown };

// The type of a model input or output, or of a value.
struct ValueType {
  ValueKind kind = ValueKind::Unknown;
  ElementType element = ElementType::Undefined;    // tensors: element type; maps: key type
  std::vector<std::int64_t> shape;                 // tensors: -1 for a symbolic or unknown dimension
  std::vector<std::optional<std::string>> dimension_symbols;  // tensors: one per dimension
  std::shared_ptr<const ValueType> inner;          // maps: value type; sequences and optionals: element
  bool is_tensor_of(ElementType type) const { return kind == ValueKind::Tensor && element == type; }
};
// One-line description, e.g.
// Tensor { ty: Float32, shape: [-1, -1, 8], dimension_symbols: [Some("batch"), Some("sequence"), None] }
std::string describe(const ValueType& type);

struct IoInfo {
  std::string name;
  ValueType type;
};

// The process-wide environment; holders share it and it lives until the process ends.
class Environment {
 public:
  const OrtApi* api() const { return api_; }
  OrtEnv* env() const { return env_; }
  const std::filesystem::path& library_path() const { return library_; }
  Environment(const OrtApi* api, OrtEnv* env, std::filesystem::path library)
      : api_(api), env_(env), library_(std::move(library)) {}
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  const OrtApi* api_;
  OrtEnv* env_;
  std::filesystem::path library_;
};

// Returns the stored environment when one exists (the path is then ignored). Otherwise loads the
// library from `library`, builds an environment with telemetry off and stores it; a failure stores
// nothing, so a later call may try another path. Safe from any thread.
core::Result<std::shared_ptr<Environment>> ort_environment(const std::filesystem::path& library);
// Whether an environment has been stored in this process.
bool ort_environment_ready();

// Session settings; unset members keep the runtime's defaults.
struct SessionSettings {
  std::optional<int> intra_op_threads;
  std::optional<int> inter_op_threads;
  std::optional<int> graph_optimization_level;  // 0 none, 1 basic, 2 extended, 99 all
};

// An owned value (tensor) of the runtime.
class Value {
 public:
  Value() = default;
  Value(std::shared_ptr<Environment> env, OrtValue* value);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  OrtValue* get() const { return value_; }
  core::Result<ValueType> type() const;
  // The elements of a 32-bit float tensor with its shape; another type is an error.
  struct FloatTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
  };
  core::Result<FloatTensor> float_tensor() const;

 private:
  std::shared_ptr<Environment> env_;
  OrtValue* value_ = nullptr;
};

// Tensors on the runtime's CPU allocator; the data is copied. A data length that does not match the
// shape is an error.
core::Result<Value> make_int64_tensor(const std::shared_ptr<Environment>& env, std::span<const std::int64_t> data,
                                      std::span<const std::int64_t> shape);
core::Result<Value> make_float_tensor(const std::shared_ptr<Environment>& env, std::span<const float> data,
                                      std::span<const std::int64_t> shape);

class Session;

// Session options; building them is the step before loading a model.
class SessionBuilder {
 public:
  static core::Result<SessionBuilder> create(std::shared_ptr<Environment> env, const SessionSettings& settings = {});
  SessionBuilder(SessionBuilder&&) noexcept;
  SessionBuilder& operator=(SessionBuilder&&) noexcept;
  SessionBuilder(const SessionBuilder&) = delete;
  SessionBuilder& operator=(const SessionBuilder&) = delete;
  ~SessionBuilder();
  // Loads the model file; the error is the runtime's message.
  core::Result<Session> load(const std::filesystem::path& model) const;

 private:
  SessionBuilder(std::shared_ptr<Environment> env, OrtSessionOptions* options);
  std::shared_ptr<Environment> env_;
  OrtSessionOptions* options_ = nullptr;
};

class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::vector<IoInfo>& inputs() const { return inputs_; }
  const std::vector<IoInfo>& outputs() const { return outputs_; }
  const std::shared_ptr<Environment>& environment() const { return env_; }
  // Runs with the given values bound to the first inputs by position (fewer values than inputs bind
  // only that many); returns every output in declared order.
  core::Result<std::vector<Value>> run(std::span<const Value* const> inputs) const;
  core::Result<std::vector<Value>> run(std::initializer_list<const Value*> inputs) const {
    return run(std::span<const Value* const>(inputs.begin(), inputs.size()));
  }

 private:
  friend class SessionBuilder;
  Session(std::shared_ptr<Environment> env, OrtSession* session);
  std::shared_ptr<Environment> env_;
  OrtSession* session_ = nullptr;
  std::vector<IoInfo> inputs_;
  std::vector<IoInfo> outputs_;
};

// Environment, default builder, session: the three steps most callers take.
core::Result<Session> open_session(const std::filesystem::path& library, const std::filesystem::path& model,
                                   const SessionSettings& settings = {});

}  // namespace vessa::platform::ort
