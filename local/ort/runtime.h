#pragma once
// ONNX Runtime (CPU), loaded with dlopen on first use so that the module imports without it: a session
// over one ONNX file and a run on plain tensors. Nothing here includes the Runtime's headers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace ploven::local::ort {

/// A failure of the Runtime or of loading it; `what()` is the Runtime's own text.
class OrtError : public Error {
 public:
  using Error::Error;
};

/// Element types by their ONNX numbers, which the Runtime shares.
enum class ElementType : std::int32_t { Float = 1, Uint8 = 2, Int8 = 3, Int32 = 6, Int64 = 7, Bool = 9, Double = 11 };

/// A dense row-major tensor. A plain value.
struct Tensor {
  ElementType type = ElementType::Float;
  std::vector<std::int64_t> shape;
  std::vector<std::byte> data;

  std::size_t element_count() const noexcept;
  template <class T>
  static Tensor of(ElementType type, std::vector<std::int64_t> shape, std::span<const T> values) {
    Tensor tensor{type, std::move(shape), std::vector<std::byte>(values.size_bytes())};
    if (!values.empty()) std::memcpy(tensor.data.data(), values.data(), values.size_bytes());
    return tensor;
  }
  template <class T>
  std::span<const T> values() const noexcept {
    return {reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T)};
  }
};

/// Where the Runtime's library is looked for: $PLOVEN_ONNXRUNTIME_LIBRARY when set, otherwise the copy
/// scripts/install-deps unpacked.
std::filesystem::path library_path();

/// Whether the library loads (loading it if not yet done). Never throws.
bool available() noexcept;

/// The thread count used when a caller passes 0: min(8, usable CPUs / 2), at least 1.
unsigned default_threads() noexcept;

/// The outputs of one run read where the Runtime left them, without a copy: valid while the object
/// lives (it releases them as it goes). Movable, not copyable.
class RunOutputs {
 public:
  /// One output: its element type, shape and bytes; an optional output the graph leaves unset has no
  /// shape and no bytes.
  struct Output {
    ElementType type = ElementType::Float;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> data;
    template <class T>
    std::span<const T> values() const noexcept {
      return {reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T)};
    }
  };

  RunOutputs() = default;
  RunOutputs(RunOutputs&& other) noexcept;
  RunOutputs& operator=(RunOutputs&& other) noexcept;
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  std::size_t size() const noexcept { return outputs_.size(); }
  bool empty() const noexcept { return outputs_.empty(); }
  const Output& operator[](std::size_t index) const noexcept { return outputs_[index]; }

 private:
  friend class Session;
  void release() noexcept;
  std::vector<void*> values_;  // the Runtime's OrtValue handles, owned
  std::vector<Output> outputs_;
};

/// One inference session. Runs may not overlap on one session (the caller serialises them).
class Session {
 public:
  /// Opens `model` with `threads` intra-op threads (0: default_threads()), spinning between the pieces of
  /// a run unless the process's CPUs are loaded (the pool policy, asked as it opens and at each run: a
  /// decision that differs from the session's for kRespinAfter reopens it from the same file with the
  /// other spinning). With `optimized_model`, the graph as the Runtime's optimiser rewrote it is also
  /// written to that file (as it first opens). Throws OrtError.
  Session(const std::filesystem::path& model, unsigned threads = 0, const std::filesystem::path& optimized_model = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const noexcept { return input_names_; }
  const std::vector<std::string>& output_names() const noexcept { return output_names_; }

  /// Runs the graph on `inputs` (in the order of input_names(), as many as given) and returns every
  /// output in order (an empty tensor for an optional output the graph leaves unset). Throws OrtError.
  std::vector<Tensor> run(std::span<const Tensor> inputs);

  /// The same run with its outputs left in the Runtime's buffers; `rows`, where known, is the run's size
  /// for the pool policy (the tokens of a batch: a small run may spin where a large one would not).
  /// Throws OrtError.
  RunOutputs run_in_place(std::span<const Tensor> inputs, std::uint64_t rows = 0);

  /// Whether the Runtime's threads spin between the pieces of a run now.
  bool spinning() const noexcept;

  /// How long the runs' decision must differ from the session's spinning before it reopens.
  static constexpr std::chrono::milliseconds kRespinAfter{1000};

 private:
  struct Handles;
  struct Reopening;
  static void open(Handles& handles, const std::filesystem::path& model, unsigned threads, bool spin,
                   const std::filesystem::path& optimized_model);
  // Asks the pool policy about spinning and reopens the session where its decision has settled on
  // the other. Throws OrtError.
  void follow_policy(std::uint64_t rows);

  std::unique_ptr<Handles> handles_;
  std::unique_ptr<Reopening> reopening_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

}  // namespace ploven::local::ort
