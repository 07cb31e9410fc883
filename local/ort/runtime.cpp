// The Runtime's C API reached through dlopen: the library is opened once, on first use, and never
// closed. Every handle is released by its owner; every status is turned into OrtError.

#include "local/ort/runtime.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

#include <onnxruntime_c_api.h>

#include "platform/core/pool_policy.h"
#include "platform/core/file_read.h"

namespace ploven::local::ort {
namespace {

struct Loaded {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string failure;
};

const Loaded& loaded() {
  static const Loaded state = [] {
    Loaded result;
    const std::string path = library_path().string();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* text = ::dlerror();
      result.failure = "ONNX Runtime is not available: " + std::string(text != nullptr ? text : path);
      return result;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
    const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
    const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (api == nullptr) {
      result.failure = "ONNX Runtime is not available: " + path + " does not offer API version " +
                       std::to_string(ORT_API_VERSION);
      return result;
    }
    OrtEnv* env = nullptr;
    if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "ploven", &env)) {
      result.failure = std::string("ONNX Runtime environment failed: ") + api->GetErrorMessage(status);
      api->ReleaseStatus(status);
      return result;
    }
    result.api = api;
    result.env = env;
    return result;
  }();
  return state;
}

const OrtApi& api() {
  const Loaded& state = loaded();
  if (state.api == nullptr) throw OrtError(state.failure);
  return *state.api;
}

void check(OrtStatus* status) {
  if (status == nullptr) return;
  std::string text = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw OrtError(std::move(text));
}

/// Releases an OrtValue when it goes.
struct ValueHolder {
  OrtValue* value = nullptr;
  ValueHolder() = default;
  ValueHolder(ValueHolder&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  ValueHolder& operator=(ValueHolder&&) = delete;
  ~ValueHolder() {
    if (value != nullptr) api().ReleaseValue(value);
  }
};

std::size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::Uint8:
    case ElementType::Int8:
    case ElementType::Bool:
      return 1;
    case ElementType::Float:
    case ElementType::Int32:
      return 4;
    case ElementType::Int64:
    case ElementType::Double:
      return 8;
  }
  return 1;
}

}  // namespace

std::size_t Tensor::element_count() const noexcept {
  std::size_t count = 1;
  for (std::int64_t dim : shape) count *= static_cast<std::size_t>(std::max<std::int64_t>(dim, 0));
  return count;
}

std::filesystem::path library_path() {
  if (const char* path = std::getenv("PLOVEN_ONNXRUNTIME_LIBRARY"); path != nullptr && *path != '\0') return path;
  return PLOVEN_ORT_DEFAULT_LIBRARY;
}

bool available() noexcept {
  try {
    return loaded().api != nullptr;
  } catch (...) {
    return false;
  }
}

unsigned default_threads() noexcept { return pool::default_threads(); }

struct Session::Handles {
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  ~Handles() {
    const OrtApi& a = *loaded().api;
    if (memory != nullptr) a.ReleaseMemoryInfo(memory);
    if (session != nullptr) a.ReleaseSession(session);
    if (options != nullptr) a.ReleaseSessionOptions(options);
  }
};

namespace {

// The model file's identity: a session reopens only the file it opened, never one put in its place.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& file) noexcept {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

bool same_file(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) noexcept {
  return a && b && a->device == b->device && a->inode == b->inode && a->size == b->size &&
         a->modified.tv_sec == b->modified.tv_sec && a->modified.tv_nsec == b->modified.tv_nsec;
}

}  // namespace

struct Session::Reopening {
  std::filesystem::path model;
  std::optional<FileIdentity> identity;
  unsigned threads = 1;
  bool spin = true;
  // Since when the runs' decision has differed from the session's spinning (none: it has not).
  std::optional<std::chrono::steady_clock::time_point> differs_since;
};

void Session::open(Handles& handles, const std::filesystem::path& model, unsigned threads, bool spin,
                   const std::filesystem::path& optimized_model) {
  const OrtApi& a = api();
  // The Runtime opens the file itself, and would wait for ever on a FIFO: only a regular file goes on.
  try {
    files::check_regular_file(model);
  } catch (const files::FileReadError& error) {
    if (error.not_regular()) throw OrtError("model file " + error.message());
  }
  check(a.CreateSessionOptions(&handles.options));
  check(a.SetIntraOpNumThreads(handles.options, static_cast<int>(threads)));
  check(a.SetInterOpNumThreads(handles.options, 1));
  check(a.SetSessionGraphOptimizationLevel(handles.options, ORT_ENABLE_ALL));
  check(a.AddSessionConfigEntry(handles.options, "session.intra_op.allow_spinning", spin ? "1" : "0"));
  // The Runtime's fusion of an addition and a LayerNormalization into SkipLayerNormalization reads the
  // bias input of a LayerNormalization that names it as "" (left out, as ONNX allows) and crashes the
  // process while the session is built. Without it the two nodes run as they stand; on BERT encoders the
  // runs take no measurably longer.
  check(a.AddSessionConfigEntry(handles.options, "optimization.disable_specified_optimizers", "SkipLayerNormFusion"));
  if (!optimized_model.empty()) check(a.SetOptimizedModelFilePath(handles.options, optimized_model.c_str()));
  check(a.CreateSession(loaded().env, model.c_str(), handles.options, &handles.session));
  check(a.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &handles.memory));
}

Session::Session(const std::filesystem::path& model, unsigned threads, const std::filesystem::path& optimized_model)
    : handles_(std::make_unique<Handles>()), reopening_(std::make_unique<Reopening>()) {
  const OrtApi& a = api();
  pool::engines_loading();
  // The Runtime's threads spin between the pieces of a run as it does by default (its own speed) while
  // the process's CPUs are free, and sleep while other work shares them, so that they never compete
  // with it for the cores. The Runtime takes spinning per session only: the pool policy decides as
  // the session opens, and again at each run (run_in_place).
  const unsigned count = pool::configured_threads(threads);
  reopening_->model = model;
  reopening_->identity = identity_of(model);
  reopening_->threads = count;
  // Its pieces go to whichever of its threads is free: a shared run for the policy.
  reopening_->spin = pool::decide_now(count, 0, 0, pool::Steps::shared).spin;
  open(*handles_, model, count, reopening_->spin, optimized_model);

  OrtAllocator* allocator = nullptr;
  check(a.GetAllocatorWithDefaultOptions(&allocator));
  auto names = [&](auto count_fn, auto name_fn) {
    std::size_t count = 0;
    check(count_fn(handles_->session, &count));
    std::vector<std::string> result;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      check(name_fn(handles_->session, i, allocator, &name));
      result.emplace_back(name);
      check(a.AllocatorFree(allocator, name));
    }
    return result;
  };
  input_names_ = names(a.SessionGetInputCount, a.SessionGetInputName);
  output_names_ = names(a.SessionGetOutputCount, a.SessionGetOutputName);
}

Session::~Session() = default;

RunOutputs::RunOutputs(RunOutputs&& other) noexcept
    : values_(std::move(other.values_)), outputs_(std::move(other.outputs_)) {
  other.values_.clear();
  other.outputs_.clear();
}

RunOutputs& RunOutputs::operator=(RunOutputs&& other) noexcept {
  if (this != &other) {
    release();
    values_ = std::move(other.values_);
    outputs_ = std::move(other.outputs_);
    other.values_.clear();
    other.outputs_.clear();
  }
  return *this;
}

RunOutputs::~RunOutputs() { release(); }

void RunOutputs::release() noexcept {
  for (void* value : values_) {
    if (value != nullptr) loaded().api->ReleaseValue(static_cast<OrtValue*>(value));
  }
  values_.clear();
  outputs_.clear();
}

bool Session::spinning() const noexcept { return reopening_->spin; }

void Session::follow_policy(std::uint64_t rows) {
  Reopening& state = *reopening_;
  const bool spin = pool::decide_now(state.threads, 0, rows, pool::Steps::shared).spin;
  if (spin == state.spin) {
    state.differs_since.reset();
    return;
  }
  // A session opens in about the time of tens of small runs: it reopens once the decision has held
  // for a while, never for a passing burst.
  const auto now = std::chrono::steady_clock::now();
  if (!state.differs_since) state.differs_since = now;
  if (now - *state.differs_since < kRespinAfter) return;
  state.differs_since.reset();
  if (!same_file(state.identity, identity_of(state.model))) return;
  auto fresh = std::make_unique<Handles>();
  try {
    open(*fresh, state.model, state.threads, spin, {});
  } catch (const OrtError&) {
    return;  // the session runs on as it is; the next settled decision tries again
  }
  handles_ = std::move(fresh);
  state.spin = spin;
}

RunOutputs Session::run_in_place(std::span<const Tensor> inputs, std::uint64_t rows) {
  const OrtApi& a = api();
  follow_policy(rows);
  if (inputs.size() > input_names_.size()) {
    throw OrtError("Wrong number of inputs for model. Expected " + std::to_string(input_names_.size()) + " got " +
                   std::to_string(inputs.size()));
  }
  std::vector<ValueHolder> input_values(inputs.size());
  std::vector<const OrtValue*> input_ptrs;
  std::vector<const char*> input_names;
  static std::byte empty_buffer[8];
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& tensor = inputs[i];
    void* data = tensor.data.empty() ? empty_buffer : const_cast<std::byte*>(tensor.data.data());
    check(a.CreateTensorWithDataAsOrtValue(handles_->memory, data, tensor.data.size(), tensor.shape.data(),
                                           tensor.shape.size(),
                                           static_cast<ONNXTensorElementDataType>(tensor.type), &input_values[i].value));
    input_ptrs.push_back(input_values[i].value);
    input_names.push_back(input_names_[i].c_str());
  }
  std::vector<const char*> output_names;
  for (const std::string& name : output_names_) output_names.push_back(name.c_str());
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  OrtStatus* status = a.Run(handles_->session, nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(),
                            output_names.data(), output_names.size(), outputs.data());
  // The result owns every handle the run gave back before anything can throw.
  RunOutputs result;
  result.values_.assign(outputs.begin(), outputs.end());
  check(status);

  result.outputs_.resize(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    OrtValue* value = outputs[i];
    int is_tensor = 0;
    if (value != nullptr) check(a.IsTensor(value, &is_tensor));
    if (is_tensor == 0) continue;  // an optional output the graph does not compute
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(a.GetTensorTypeAndShape(value, &info));
    struct InfoHolder {
      const OrtApi& api;
      OrtTensorTypeAndShapeInfo* info;
      ~InfoHolder() { api.ReleaseTensorTypeAndShapeInfo(info); }
    } info_holder{a, info};
    ONNXTensorElementDataType type{};
    check(a.GetTensorElementType(info, &type));
    std::size_t rank = 0;
    check(a.GetDimensionsCount(info, &rank));
    RunOutputs::Output& output = result.outputs_[i];
    output.type = static_cast<ElementType>(type);
    output.shape.resize(rank);
    check(a.GetDimensions(info, output.shape.data(), rank));
    std::size_t count = 0;
    check(a.GetTensorShapeElementCount(info, &count));
    void* data = nullptr;
    check(a.GetTensorMutableData(value, &data));
    if (count != 0) output.data = {static_cast<const std::byte*>(data), count * element_size(output.type)};
  }
  return result;
}

std::vector<Tensor> Session::run(std::span<const Tensor> inputs) {
  const RunOutputs outputs = run_in_place(inputs);
  std::vector<Tensor> result;
  result.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const RunOutputs::Output& output = outputs[i];
    Tensor tensor;
    tensor.type = output.type;
    tensor.shape = output.shape;
    tensor.data.assign(output.data.begin(), output.data.end());
    result.push_back(std::move(tensor));
  }
  return result;
}

}  // namespace ploven::local::ort
