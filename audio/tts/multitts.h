#pragma once
// The multi-model speech package (Kokoro, VibeVoice, Qwen3-TTS) behind `TtsBackend`. The adapter checks
// the options, picks the model and a default voice, loads the model into its engine slot on the blocking
// pool and turns the package's samples into a WAV `AudioOutput`. The package itself is behind
// `TtsPackage`; this build has none, so the default package refuses every load with
// "tts engine not available: ...".
//
// The slot holds one model at a time, keyed by its kind: a call that names another kind waits until the
// work in flight on the loaded model has ended, empties the slot and loads that kind in its place. A
// synthesis runs on the blocking pool under the call's token (a caller that goes away cancels it; the
// package's synthesis may poll it), with the model to itself (syntheses on one model run one at a time).
// `unload` empties the slot and waits for the syntheses in flight.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backend.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"

namespace ploven::audio {

/// What the package's synthesis gives back.
struct TtsPackageOutput {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

/// A loaded package model. Used by one synthesis at a time (the adapter's lock).
class TtsPackageModel {
 public:
  virtual ~TtsPackageModel() = default;
  /// Throws (any std::exception) with the package's text. `cancel` is the call's token: a synthesis
  /// that runs in steps checks it (`CancelToken::step`) before each and stops with rt::Cancelled once it
  /// is cancelled.
  virtual TtsPackageOutput synthesize(const std::string& text, const std::optional<std::string>& voice,
                                      const std::optional<std::string>& language, const rt::CancelToken& cancel) = 0;
};

class TtsPackage {
 public:
  virtual ~TtsPackage() = default;
  /// Loads the model of `kind`, with `cache_dir` as text when given. Throws AudioError (a Tts kind),
  /// or any std::exception with the package's text.
  virtual std::shared_ptr<TtsPackageModel> load(TtsModelKind kind, const std::optional<std::string>& cache_dir) = 0;
};
/// The package of this build: none; every load throws AudioError TtsEngineNotAvailable.
std::shared_ptr<TtsPackage> default_tts_package();

/// The option checks, in order: an empty voice, an empty language, a sample rate of 0 (AudioError
/// TtsInvalidOptions).
void validate_tts_options(const TtsOptions& options);
/// Field by field: each field of `call` that is present wins over `configured`.
TtsOptions merge_tts_options(const TtsOptions& configured, const TtsOptions& call);

class MultiTtsBackend final : public TtsBackend {
 public:
  /// Checks the options; no I/O.
  static std::shared_ptr<MultiTtsBackend> create(TtsOptions options, std::shared_ptr<TtsPackage> package = nullptr);

  std::string_view id() const override { return id_; }
  const TtsOptions& options() const noexcept { return options_; }
  rt::Task<void> load() override;
  rt::Task<void> unload() override;
  rt::Task<bool> is_loaded() override;
  rt::Task<AudioOutput> synthesize(std::string text, TtsOptions options) override;

 private:
  struct Engine;
  using Frame = rt::BackendFrame<Engine, AudioError>;
  using Lease = Frame::Lease;
  MultiTtsBackend(TtsOptions options, std::shared_ptr<TtsPackage> package);
  /// A lease on the model of `kind` for work under `token`, loaded first (in place of a model of another
  /// kind) when the slot does not hold it. Throws AudioError (a Tts kind) for a failed load.
  rt::Task<Lease> lease(TtsModelKind kind, std::optional<std::filesystem::path> cache_dir, rt::CancelToken token);
  rt::Task<std::shared_ptr<Engine>> load_engine(TtsModelKind kind, std::optional<std::filesystem::path> cache_dir);

  std::string id_;
  TtsOptions options_;
  std::shared_ptr<TtsPackage> package_;
  Frame frame_;
};

}  // namespace ploven::audio
