#pragma once
// The lifecycle conformance suite's frame: what a backend row provides and the fixture every case runs in.
// A backend joins with its adapter and a row, instantiated in a file of its own beside this one
// (`INSTANTIATE_TEST_SUITE_P(<Family>, Lifecycle, ...)`), so that the cases of lifecycle_test.cpp run on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "audio/error.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/missing_engine.h"

namespace ploven::local::lifecycle {

namespace fs = std::filesystem;

/// What the cases need of one backend. `make(path)` builds it unloaded on the model at `path` (which may
/// not exist yet); `install(path)` puts the model files there.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void install(const fs::path& path) const = 0;
  /// Puts a model there that fails to load (by default none: the path stays empty).
  virtual void install_broken(const fs::path&) const {}
  /// What the text of the failed load of such a model says (the backend's words for a load failure).
  virtual std::string load_failure() const { return "load failed"; }
  /// Whether `error`, what the failed load of such a model raised, is the error of the backend's family
  /// for a failed load (its type, and for an audio error its code).
  virtual bool is_failed_load(const std::exception& error) const = 0;
  virtual void make(const fs::path& path) = 0;
  virtual rt::Task<void> load() = 0;
  virtual rt::Task<void> unload() = 0;
  virtual rt::Task<bool> is_loaded() = 0;
  /// Why the backend cannot run here, or nothing.
  virtual std::optional<std::string> missing() const { return std::nullopt; }
  /// A call of about `tokens` steps (0: as long as the backend's calls go).
  virtual rt::Task<void> call(std::uint32_t tokens) = 0;
  /// A streamed call without an end of its own: reads its first piece, then drops the stream; yields the
  /// backend's steps read right after the drop (a read before it would race the engine's next steps on a
  /// loaded machine), or nothing when the backend has no streamed call.
  virtual rt::Task<std::optional<std::uint64_t>> stream_and_drop() { co_return std::nullopt; }
  /// The steps the backend's calls have taken in this process: by default the step checks of the
  /// running native jobs.
  virtual std::uint64_t steps() const { return rt::NativeJobs::process().running_steps(); }
  /// The steps of a call the cases see before they act on it in flight (a call of one step: 1).
  virtual std::uint64_t steps_in_flight() const { return 3; }
  /// Whether an unload waits for the call in flight (otherwise the call keeps its engine).
  virtual bool unload_waits() const = 0;
  /// Whether the backend is loaded when it is made (its model is read as it is built).
  virtual bool loaded_when_made() const { return false; }
  /// Whether an unload empties the backend (otherwise it keeps its engine, and stays loaded, until it goes).
  virtual bool unload_empties() const { return true; }
  /// Whether a call is a chain of short native jobs (a cancel may land between two of them).
  virtual bool chains_short_jobs() const { return false; }
  /// Whether `is_loaded` is the backend's own answer (otherwise the adapter looks at the backend's slots as
  /// they are, for a backend that offers no load state).
  virtual bool reports_its_load_state() const { return true; }
};

/// Whether `error` is an `E`.
template <class E>
bool is_a(const std::exception& error) {
  return dynamic_cast<const E*>(&error) != nullptr;
}

/// Whether `error` is an audio error of `code`.
inline bool is_audio_error(const std::exception& error, audio::AudioError::Code code) {
  const auto* audio = dynamic_cast<const audio::AudioError*>(&error);
  return audio != nullptr && audio->code() == code;
}

/// `error`'s type (and code, for an audio error) and text, for a test's failure message.
inline std::string describe(const std::exception& error) {
  std::string out = typeid(error).name();
  if (const auto* audio = dynamic_cast<const audio::AudioError*>(&error)) {
    out += " (family " + std::to_string(static_cast<int>(audio->family())) + ", kind " +
           std::to_string(static_cast<int>(audio->kind())) + ")";
  }
  return out + ": " + error.what();
}

struct Row {
  std::string name;
  std::function<std::unique_ptr<Backend>()> make;
};

inline std::string row_name(const ::testing::TestParamInfo<Row>& row) { return row.param.name; }

/// How long a case waits for what it waits for before it fails: far beyond what a loaded machine takes.
inline constexpr std::chrono::seconds kWaitLimit{300};

/// Waits until `condition` holds; past `kWaitLimit` the test fails, and the case ends with an exception
/// rather than wait for ever.
inline void wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited " << kWaitLimit.count() << " s for a condition that did not come";
      throw std::runtime_error("wait_until: deadline passed");
    }
    std::this_thread::yield();
  }
}

inline rt::NativeJobs& jobs() { return rt::NativeJobs::process(); }

class Lifecycle : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    if (auto missing = backend_->missing()) PLOVEN_SKIP_MISSING_ENGINE(*missing);
    model_ = tensorkit_llm::testing::scratch_dir() / "model";
    backend_->install(model_);
    backend_->make(model_);
  }
  void TearDown() override { wait_until([] { return jobs().running() == 0; }); }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 4}};
  std::unique_ptr<Backend> backend_;
  fs::path model_;
};

}  // namespace ploven::local::lifecycle
