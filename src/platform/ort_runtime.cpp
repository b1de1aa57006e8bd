/*
 * Loads ONNX Runtime with dlopen, keeps one shared environment and wraps the C API's handles in
 * move-only owners. The environment comes first, because it holds the function table that the
 * later calls go through. Session options are built on it, a session is loaded with those options,
 * and running the session takes tensors and returns new ones. Each wrapper pairs its raw handle
 * with a shared pointer to the environment and releases the handle through that table. Trouble in
 * a C call arrives as a status object, which is turned into text and passed up as a failed result.
 */
#include "platform/ort_runtime.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include <onnxruntime_c_api.h>

namespace vessa::platform::ort {
namespace {

// Takes ownership of a status: nothing for success, the runtime's message otherwise.
std::optional<std::string> status_error(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  // The message text belongs to the status, so it is copied before the status is released.
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  if (message.empty()) message = "ONNX Runtime call failed";
  return message;
}

// Returns from the enclosing function on failure. Use it only where the return type can be built
// from core::fail and where no raw handle still waits to be released by hand. The do/while makes
// the macro a single statement, so it can follow an `if` without braces.
#define ORT_TRY(api, call)                                                  \
  do {                                                                      \
    if (auto error_ = status_error((api), (call))) return core::fail(*error_); \
  } while (0)

ElementType element_of(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return ElementType::Undefined;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::Float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return ElementType::Uint8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return ElementType::Int8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return ElementType::Uint16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return ElementType::Int16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::Int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::Int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return ElementType::String;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return ElementType::Bool;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementType::Float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return ElementType::Float64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return ElementType::Uint32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return ElementType::Uint64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return ElementType::Complex64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return ElementType::Complex128;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return ElementType::Bfloat16;
    // A type without a case above becomes Other and not an error, so a model that uses it can
    // still be described.
    default: return ElementType::Other;
  }
}

// Writes to `out` only after the last runtime call has succeeded, so a failure leaves it as it
// was.
core::Status read_tensor_info(const OrtApi* api, const OrtTensorTypeAndShapeInfo* info, ValueType& out) {
  ONNXTensorElementDataType element{};
  ORT_TRY(api, api->GetTensorElementType(info, &element));
  std::size_t count = 0;
  ORT_TRY(api, api->GetDimensionsCount(info, &count));
  std::vector<std::int64_t> dims(count);
  // A scalar has no dimensions. Both array calls are then skipped, and shape and symbols stay
  // empty.
  if (count > 0) ORT_TRY(api, api->GetDimensions(info, dims.data(), count));
  std::vector<const char*> symbols(count, nullptr);
  if (count > 0) ORT_TRY(api, api->GetSymbolicDimensions(info, symbols.data(), count));
  out.kind = ValueKind::Tensor;
  out.element = element_of(element);
  out.shape = std::move(dims);
  out.dimension_symbols.clear();
  // The symbol pointers are borrowed from `info`, so the names are copied into strings. An empty
  // name counts as no symbol: names "batch" and "" become [Some("batch"), None], which keeps one
  // entry per dimension.
  for (const char* symbol : symbols) {
    if (symbol != nullptr && *symbol != '\0') {
      out.dimension_symbols.emplace_back(symbol);
    } else {
      out.dimension_symbols.emplace_back(std::nullopt);
    }
  }
  return {};
}

// Turns the runtime's type tree into a ValueType, calling itself for the content of maps,
// sequences and optionals. `info` is borrowed: whoever obtained it releases it after this returns.
core::Result<ValueType> read_type_info(const OrtApi* api, const OrtTypeInfo* info, int depth = 0) {
  // The outermost type has depth 0, so depths 0 to 16 pass, which makes 17 levels, and the next
  // one fails. This bounds the recursion whatever the model declares.
  if (depth > 16) return core::fail("ONNX value type is nested too deeply");
  ONNXType onnx_type{};
  ORT_TRY(api, api->GetOnnxTypeFromTypeInfo(info, &onnx_type));
  ValueType out;
  switch (onnx_type) {
    case ONNX_TYPE_TENSOR:
    case ONNX_TYPE_SPARSETENSOR: {
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      // The cast gives a view into `info`, not a new object, so there is nothing to release for
      // it.
      ORT_TRY(api, api->CastTypeInfoToTensorInfo(info, &tensor));
      if (tensor != nullptr) {
        if (auto read = read_tensor_info(api, tensor, out); !read) return core::fail(read.error());
      }
      // read_tensor_info sets Tensor in both cases, so the kind must be set after it. When there
      // is no tensor view, the element type and shape keep their defaults.
      out.kind = onnx_type == ONNX_TYPE_TENSOR ? ValueKind::Tensor : ValueKind::SparseTensor;
      return out;
    }
    case ONNX_TYPE_MAP: {
      const OrtMapTypeInfo* map = nullptr;
      ORT_TRY(api, api->CastTypeInfoToMapTypeInfo(info, &map));
      ONNXTensorElementDataType key{};
      ORT_TRY(api, api->GetMapKeyType(map, &key));
      OrtTypeInfo* value_info = nullptr;
      ORT_TRY(api, api->GetMapValueType(map, &value_info));
      auto value = read_type_info(api, value_info, depth + 1);
      // Unlike the map view, the value's type info is a new object owned here. Releasing it before
      // the result is checked covers success and failure alike; sequences and optionals below
      // follow the same order.
      api->ReleaseTypeInfo(value_info);
      if (!value) return core::fail(value.error());
      out.kind = ValueKind::Map;
      out.element = element_of(key);
      out.inner = std::make_shared<ValueType>(std::move(*value));
      return out;
    }
    case ONNX_TYPE_SEQUENCE: {
      const OrtSequenceTypeInfo* sequence = nullptr;
      ORT_TRY(api, api->CastTypeInfoToSequenceTypeInfo(info, &sequence));
      OrtTypeInfo* element_info = nullptr;
      ORT_TRY(api, api->GetSequenceElementType(sequence, &element_info));
      auto element = read_type_info(api, element_info, depth + 1);
      api->ReleaseTypeInfo(element_info);
      if (!element) return core::fail(element.error());
      out.kind = ValueKind::Sequence;
      out.inner = std::make_shared<ValueType>(std::move(*element));
      return out;
    }
    case ONNX_TYPE_OPTIONAL: {
      const OrtOptionalTypeInfo* optional = nullptr;
      ORT_TRY(api, api->CastTypeInfoToOptionalTypeInfo(info, &optional));
      OrtTypeInfo* contained = nullptr;
      ORT_TRY(api, api->GetOptionalContainedTypeInfo(optional, &contained));
      auto element = read_type_info(api, contained, depth + 1);
      api->ReleaseTypeInfo(contained);
      if (!element) return core::fail(element.error());
      out.kind = ValueKind::Optional;
      out.inner = std::make_shared<ValueType>(std::move(*element));
      return out;
    }
    // Other kinds are reported as Unknown and not as a failure, so one such input or output does
    // not stop a session from loading.
    default:
      out.kind = ValueKind::Unknown;
      return out;
  }
}

// Appends to one stream, so nested types need no strings in between. A sequence of maps from Int64
// to a scalar Float32 tensor gives: Sequence(Map { key: Int64, value: Tensor { ty: Float32, shape:
// [], dimension_symbols: [] } }).
void describe_into(std::ostringstream& out, const ValueType& type) {
  switch (type.kind) {
    case ValueKind::Tensor:
    // Sparse and dense tensors share one spelling; code that must tell them apart has to look at
    // `kind`.
    case ValueKind::SparseTensor: {
      out << "Tensor { ty: " << element_type_name(type.element) << ", shape: [";
      for (std::size_t i = 0; i < type.shape.size(); ++i) out << (i ? ", " : "") << type.shape[i];
      out << "], dimension_symbols: [";
      for (std::size_t i = 0; i < type.dimension_symbols.size(); ++i) {
        out << (i ? ", " : "");
        if (type.dimension_symbols[i]) {
          out << "Some(\"" << *type.dimension_symbols[i] << "\")";
        } else {
          out << "None";
        }
      }
      out << "] }";
      return;
    }
    case ValueKind::Map:
      out << "Map { key: " << element_type_name(type.element) << ", value: ";
      if (type.inner) describe_into(out, *type.inner);
      out << " }";
      return;
    case ValueKind::Sequence:
    case ValueKind::Optional:
      out << (type.kind == ValueKind::Sequence ? "Sequence(" : "Optional(");
      if (type.inner) describe_into(out, *type.inner);
      out << ")";
      return;
    case ValueKind::Unknown:
      out << "Unknown";
      return;
  }
}

// Guards environment_slot; hold it for reads as well as writes.
std::mutex environment_mutex;
// Null until a build succeeds, then never replaced or cleared. This reference keeps the
// environment alive even when no session or value holds it.
std::shared_ptr<Environment> environment_slot;

// Opens the library, finds its entry point, asks for the API table and creates the environment, in
// that order. Its caller holds environment_mutex, so two builds never overlap.
core::Result<std::shared_ptr<Environment>> build_environment(const std::filesystem::path& library) {
  // Clears an older error, so that the text read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW resolves the symbols at load, so a missing one fails here and not in the middle of a
  // run. RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return core::fail(error != nullptr ? std::string(error) : "failed to load " + library.string());
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    const char* error = dlerror();
    // Copied into a string first, because dlclose may overwrite the text that dlerror returned.
    std::string text = error != nullptr ? std::string(error) : "OrtGetApiBase not found";
    dlclose(handle);
    return core::fail(text);
  }
  const OrtApiBase* base = get_base();
  // The API table only grows between releases, so asking for the version this code was written
  // against works with any header and any runtime at or past it.
  constexpr uint32_t kApiVersion = 21;
  static_assert(ORT_API_VERSION >= kApiVersion, "the ONNX Runtime header is older than the API this code uses");
  // GetApi answers null when the library does not offer the requested version; a missing base is
  // treated the same way.
  const OrtApi* api = base != nullptr ? base->GetApi(kApiVersion) : nullptr;
  if (api == nullptr) {
    // The version text lives inside the library, so it is copied before dlclose can unmap it.
    std::string version = base != nullptr && base->GetVersionString ? base->GetVersionString() : "unknown";
    dlclose(handle);
    return core::fail("the ONNX Runtime library " + library.string() + " (version " + version +
                      ") does not provide API version " + std::to_string(kApiVersion));
  }
  OrtEnv* env = nullptr;
  if (auto error = status_error(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "", &env))) {
    // The library stays loaded: the runtime may keep threads or handlers of its own after a failure.
    return core::fail(*error);
  }
  // Switching telemetry off is part of a successful build: if that fails, the environment is
  // released and the caller gets an error instead of an environment.
  if (auto error = status_error(api, api->DisableTelemetryEvents(env))) {
    api->ReleaseEnv(env);
    return core::fail(*error);
  }
  // The library is never unloaded: the environment lives until the process ends.
  return std::make_shared<Environment>(api, env, library);
}

}  // namespace

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::Undefined: return "Undefined";
    case ElementType::Float32: return "Float32";
    case ElementType::Uint8: return "Uint8";
    case ElementType::Int8: return "Int8";
    case ElementType::Uint16: return "Uint16";
    case ElementType::Int16: return "Int16";
    case ElementType::Int32: return "Int32";
    case ElementType::Int64: return "Int64";
    case ElementType::String: return "String";
    case ElementType::Bool: return "Bool";
    case ElementType::Float16: return "Float16";
    case ElementType::Float64: return "Float64";
    case ElementType::Uint32: return "Uint32";
    case ElementType::Uint64: return "Uint64";
    case ElementType::Complex64: return "Complex64";
    case ElementType::Complex128: return "Complex128";
    case ElementType::Bfloat16: return "Bfloat16";
    case ElementType::Other: return "Other";
  }
  // Reached only by a number outside the enum. The switch has no default, so the compiler can warn
  // when a new enumerator lacks a name.
  return "Other";
}

std::string describe(const ValueType& type) {
  std::ostringstream out;
  describe_into(out, type);
  return out.str();
}

core::Result<std::shared_ptr<Environment>> ort_environment(const std::filesystem::path& library) {
  // Held while building, so concurrent first calls wait for one environment instead of racing.
  std::lock_guard lock(environment_mutex);
  if (environment_slot) return environment_slot;
  auto built = build_environment(library);
  if (!built) return built;
  environment_slot = *built;
  return environment_slot;
}

// Takes the same mutex as the build, so a call made while the library is loading waits for the
// outcome.
bool ort_environment_ready() {
  std::lock_guard lock(environment_mutex);
  return environment_slot != nullptr;
}

// ---- Values.

Value::Value(std::shared_ptr<Environment> env, OrtValue* value) : env_(std::move(env)), value_(value) {}
// The source is left with a null handle, so the tensor has one owner and is released once.
Value::Value(Value&& other) noexcept : env_(std::move(other.env_)), value_(std::exchange(other.value_, nullptr)) {}
// The old handle is released before env_ is replaced, because the release needs the old
// environment's table. Moving a value onto itself changes nothing.
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    if (value_ != nullptr) env_->api()->ReleaseValue(value_);
    env_ = std::move(other.env_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}
// A default-built or moved-from value has no handle and may have no environment either, so the
// null test must come before env_ is used. Members are destroyed after this body, so the table is
// still reachable here.
Value::~Value() {
  if (value_ != nullptr) env_->api()->ReleaseValue(value_);
}

// Asks the runtime anew at each call; nothing is cached. An empty value fails before env_ is
// touched.
core::Result<ValueType> Value::type() const {
  if (value_ == nullptr) return core::fail("empty ONNX value");
  const OrtApi* api = env_->api();
  OrtTypeInfo* info = nullptr;
  ORT_TRY(api, api->GetTypeInfo(value_, &info));
  auto type = read_type_info(api, info);
  // Released before returning, whether or not the description could be read.
  api->ReleaseTypeInfo(info);
  return type;
}

core::Result<Value::FloatTensor> Value::float_tensor() const {
  // This call also turns away an empty value, so value_ and env_ can be used below.
  auto value_type = type();
  if (!value_type) return core::fail(value_type.error());
  if (!value_type->is_tensor_of(ElementType::Float32)) {
    return core::fail("cannot read a value of type " + describe(*value_type) + " as a tensor of Float32");
  }
  const OrtApi* api = env_->api();
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ORT_TRY(api, api->GetTensorTypeAndShape(value_, &info));
  std::size_t count = 0;
  // The error is kept aside until the shape info is released; ORT_TRY would return here with the
  // info still held.
  auto counted = status_error(api, api->GetTensorShapeElementCount(info, &count));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (counted) return core::fail(*counted);
  float* data = nullptr;
  ORT_TRY(api, api->GetTensorMutableData(value_, reinterpret_cast<void**>(&data)));
  FloatTensor out;
  out.shape = value_type->shape;
  // The elements are copied, so the result does not depend on this value's lifetime. A tensor of
  // shape [0, 8] gives no data but keeps its shape.
  if (count > 0 && data != nullptr) out.data.assign(data, data + count);
  return out;
}

namespace {
// Shared by the typed makers below. `element_size` must be the size of one element of `type`,
// because the number of bytes copied is computed from it alone.
core::Result<Value> make_tensor(const std::shared_ptr<Environment>& env, const void* data, std::size_t count,
                                std::size_t element_size, std::span<const std::int64_t> shape,
                                ONNXTensorElementDataType type) {
  // The product starts at 1, so an empty shape means a scalar and needs exactly one element. Shape
  // [2, 3] needs 6, and a shape with a 0 in it needs none.
  std::size_t expected = 1;
  for (std::int64_t dim : shape) {
    // Tested before the cast to unsigned, which would turn -1 into a huge number. A shape taken
    // from a model description must have its -1 entries replaced by real sizes first.
    if (dim < 0) return core::fail("tensor shape has a negative dimension");
    expected *= static_cast<std::size_t>(dim);
  }
  if (expected != count) {
    return core::fail("tensor of " + std::to_string(count) + " elements does not fit a shape of " +
                      std::to_string(expected) + " elements");
  }
  const OrtApi* api = env->api();
  OrtAllocator* allocator = nullptr;
  // The default allocator belongs to the runtime and must not be released here.
  ORT_TRY(api, api->GetAllocatorWithDefaultOptions(&allocator));
  OrtValue* value = nullptr;
  ORT_TRY(api, api->CreateTensorAsOrtValue(allocator, shape.data(), shape.size(), type, &value));
  // Takes ownership at once, so the tensor is released if the next call fails.
  Value owned(env, value);
  void* target = nullptr;
  ORT_TRY(api, api->GetTensorMutableData(value, &target));
  // Skipped for an empty tensor, whose pointers may be null; memcpy does not allow null even for
  // zero bytes.
  if (count > 0) std::memcpy(target, data, count * element_size);
  return owned;
}
}  // namespace

core::Result<Value> make_int64_tensor(const std::shared_ptr<Environment>& env, std::span<const std::int64_t> data,
                                      std::span<const std::int64_t> shape) {
  return make_tensor(env, data.data(), data.size(), sizeof(std::int64_t), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

core::Result<Value> make_float_tensor(const std::shared_ptr<Environment>& env, std::span<const float> data,
                                      std::span<const std::int64_t> shape) {
  return make_tensor(env, data.data(), data.size(), sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

// ---- Session builder.

SessionBuilder::SessionBuilder(std::shared_ptr<Environment> env, OrtSessionOptions* options)
    : env_(std::move(env)), options_(options) {}
SessionBuilder::SessionBuilder(SessionBuilder&& other) noexcept
    : env_(std::move(other.env_)), options_(std::exchange(other.options_, nullptr)) {}
// As with Value, the old options are released through the old environment before both members are
// replaced.
SessionBuilder& SessionBuilder::operator=(SessionBuilder&& other) noexcept {
  if (this != &other) {
    if (options_ != nullptr) env_->api()->ReleaseSessionOptions(options_);
    env_ = std::move(other.env_);
    options_ = std::exchange(other.options_, nullptr);
  }
  return *this;
}
SessionBuilder::~SessionBuilder() {
  if (options_ != nullptr) env_->api()->ReleaseSessionOptions(options_);
}

core::Result<SessionBuilder> SessionBuilder::create(std::shared_ptr<Environment> env, const SessionSettings& settings) {
  if (!env) return core::fail("ONNX Runtime environment is not available");
  const OrtApi* api = env->api();
  OrtSessionOptions* options = nullptr;
  ORT_TRY(api, api->CreateSessionOptions(&options));
  // Owns the options before the settings are applied, so a setting that the runtime refuses does
  // not leave them behind.
  SessionBuilder builder(env, options);
  if (settings.intra_op_threads) ORT_TRY(api, api->SetIntraOpNumThreads(options, *settings.intra_op_threads));
  if (settings.inter_op_threads) ORT_TRY(api, api->SetInterOpNumThreads(options, *settings.inter_op_threads));
  if (settings.graph_optimization_level) {
    ORT_TRY(api, api->SetSessionGraphOptimizationLevel(
                     options, static_cast<GraphOptimizationLevel>(*settings.graph_optimization_level)));
  }
  return builder;
}

// The options are only read, so one builder can load several models. A moved-from builder must not
// be used, as it has no environment.
core::Result<Session> SessionBuilder::load(const std::filesystem::path& model) const {
  const OrtApi* api = env_->api();
  OrtSession* session = nullptr;
  ORT_TRY(api, api->CreateSession(env_->env(), model.c_str(), options_, &session));
  // Owned before the descriptions are read, so a failure below closes the session again.
  Session owned(env_, session);
  OrtAllocator* allocator = nullptr;
  ORT_TRY(api, api->GetAllocatorWithDefaultOptions(&allocator));
  // Reads the names and types of one side, inputs or outputs, in the runtime's index order. It
  // returns a Status, so ORT_TRY inside leaves only the lambda and the calls below must pass the
  // failure on.
  auto collect = [&](bool inputs, std::vector<IoInfo>& out) -> core::Status {
    std::size_t count = 0;
    ORT_TRY(api, inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count));
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      ORT_TRY(api, inputs ? api->SessionGetInputName(session, i, allocator, &name)
                          : api->SessionGetOutputName(session, i, allocator, &name));
      IoInfo io;
      io.name = name != nullptr ? name : "";
      // The runtime took the name from this allocator, so it goes back there. It is freed after
      // the copy and before the next call that can fail.
      if (name != nullptr) allocator->Free(allocator, name);
      OrtTypeInfo* info = nullptr;
      ORT_TRY(api, inputs ? api->SessionGetInputTypeInfo(session, i, &info)
                          : api->SessionGetOutputTypeInfo(session, i, &info));
      auto type = read_type_info(api, info);
      api->ReleaseTypeInfo(info);
      if (!type) return core::fail(type.error());
      io.type = std::move(*type);
      out.push_back(std::move(io));
    }
    return {};
  };
  // The stored order matters: run() binds values to these names by position.
  if (auto read = collect(true, owned.inputs_); !read) return core::fail(read.error());
  if (auto read = collect(false, owned.outputs_); !read) return core::fail(read.error());
  return owned;
}

// ---- Session.

Session::Session(std::shared_ptr<Environment> env, OrtSession* session) : env_(std::move(env)), session_(session) {}
// The descriptions move along with the handle, since run() takes its names from them. The source
// has no session afterwards and must not be run.
Session::Session(Session&& other) noexcept
    : env_(std::move(other.env_)),
      session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) env_->api()->ReleaseSession(session_);
    env_ = std::move(other.env_);
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}
Session::~Session() {
  if (session_ != nullptr) env_->api()->ReleaseSession(session_);
}

// Collects names and handles in parallel arrays, runs the session and wraps the outputs. The input
// values stay owned by the caller and must live until this returns.
core::Result<std::vector<Value>> Session::run(std::span<const Value* const> inputs) const {
  const OrtApi* api = env_->api();
  // With two declared inputs, three values are refused here, while one value passes and is bound
  // to the first name.
  if (inputs.size() > inputs_.size()) {
    return core::fail("the model takes " + std::to_string(inputs_.size()) + " inputs, " +
                      std::to_string(inputs.size()) + " were given");
  }
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Refuses both a null pointer and a value that is empty or was moved from, before the runtime
    // sees it.
    if (inputs[i] == nullptr || inputs[i]->get() == nullptr) return core::fail("empty ONNX input value");
    // Points into inputs_, which must not change while the run is going on.
    input_names.push_back(inputs_[i].name.c_str());
    input_values.push_back(inputs[i]->get());
  }
  std::vector<const char*> output_names;
  for (const auto& output : outputs_) output_names.push_back(output.name.c_str());
  // A null slot asks the runtime to allocate that output itself.
  std::vector<OrtValue*> raw(outputs_.size(), nullptr);
  // The null second argument selects the default run options. The error is held back until the
  // outputs are wrapped.
  auto error = status_error(api, api->Run(session_, nullptr, input_names.data(), input_values.data(),
                                          input_values.size(), output_names.data(), output_names.size(),
                                          raw.data()));
  std::vector<Value> out;
  out.reserve(raw.size());
  for (OrtValue* value : raw) out.emplace_back(env_, value);  // owned even on failure, so nothing leaks
  if (error) return core::fail(*error);
  return out;
}

core::Result<Session> open_session(const std::filesystem::path& library, const std::filesystem::path& model,
                                   const SessionSettings& settings) {
  // Once an environment is stored, `library` has no influence here, and sessions opened with
  // different paths share the first one.
  auto env = ort_environment(library);
  if (!env) return core::fail(env.error());
  auto builder = SessionBuilder::create(*env, settings);
  if (!builder) return core::fail(builder.error());
  // The builder and its options go away on return; the session holds its own reference to the
  // environment.
  return builder->load(model);
}

}  // namespace vessa::platform::ort
