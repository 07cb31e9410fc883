#pragma once
// The DAC codec backend at 44.1 kHz: mono PCM to codebook tokens and back. On first use it fetches the
// checkpoint's configuration and safetensors weights from the model hub, builds the network (on
// libtorch, in the backend library) once and keeps it for the backend's lifetime. No resampling, no
// streaming: each call handles one whole buffer.
//
// Concurrency: every operation takes the backend by shared reference. The engine slot (the backend's
// frame) is filled at most once (concurrent first callers wait for one build; a failed build leaves it
// empty) and never emptied: `unload` keeps the engine. The built network is shared read-only, so encodes
// and decodes run at once.
// Loading, encoding and decoding run on the runtime's blocking pool; an encode or a decode whose caller
// goes away stops at the network's next block.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "audio/backend.h"
#include "audio/codec/dac_network.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"

namespace ploven::audio {

/// The lifecycle error `load` reports for the codec's failure (a Dac kind): DacNotBuilt and DacUnsupported
/// become CapabilityNotSupported, DacIo Io, DacInvalidInput InvalidInput, the others Backend with the
/// error's text.
AudioError lifecycle_error(const AudioError& error);

/// The checkpoint's "config.json": an object with these keys (others ignored), or an array of the
/// values in this order, the last optional.
struct HfDacConfig {
  std::uint32_t sampling_rate = 0;
  std::size_t n_codebooks = 0;
  std::size_t codebook_size = 0;
  std::size_t hidden_size = 0;
  /// Not used: the network's hop is 512 samples whatever this says.
  std::uint32_t hop_length = 512;
};
/// Throws codec::JsonError with the reader's text ("missing field `hidden_size` at line 1 column 2").
HfDacConfig parse_dac_config(std::string_view text);

/// Where the codec comes from. The defaults are the published 44.1 kHz model.
struct DacCodecSettings {
  std::string repository = "descript/dac_44khz";
  std::string weights_file = "model.safetensors";
  std::string config_file = "config.json";
  /// Absent: "main".
  std::optional<std::string> revision;
  /// Absent: the hub client's own default cache.
  std::optional<std::filesystem::path> cache_dir;
  /// The hub client's settings; absent: the user's (HubConfig::for_user). Tests point it at a stand-in.
  std::optional<model_cache::hub::HubConfig> hub;
  /// The network's widths: the published model's, smaller only in tests.
  std::size_t encoder_width = 64;
  std::size_t decoder_width = 1536;
};

/// The built engine: the network and what the configuration says of it. Immutable.
struct DacEngine {
  std::shared_ptr<const dac::DacNetwork> model;
  std::size_t n_codebooks = 0;
  std::uint32_t sampling_rate = 0;
};

class DacCodec final : public CodecBackend {
 public:
  /// The published model with the default settings. No I/O.
  DacCodec();
  explicit DacCodec(DacCodecSettings settings);

  /// "dac:" and the repository id.
  std::string_view id() const override { return id_; }
  /// Builds the engine; the codec's errors as lifecycle errors.
  rt::Task<void> load() override;
  /// Whether the engine is built (the frame's meaning: a build under way is waited for); never starts a
  /// build.
  rt::Task<bool> is_loaded() override;
  /// Mono PCM at the model's rate to n·T tokens, codebook-major (T = ⌊N / 512⌋). Throws AudioError (the Dac kinds).
  rt::Task<std::vector<std::uint32_t>> encode_pcm(std::vector<float> samples, std::uint32_t sample_rate) override;
  /// n·T tokens, codebook-major, to 512·T samples at the model's rate. Throws AudioError (the Dac kinds).
  rt::Task<std::vector<float>> decode_tokens(std::vector<std::uint32_t> tokens, std::size_t num_codebooks) override;
  /// The loaded configuration's rate; 44100 before loading.
  std::uint32_t sample_rate() const override;
  /// The loaded configuration's codebook count; 9 before loading.
  std::size_t num_codebooks() const override;

  /// The engine, built on first use. Throws AudioError (the Dac kinds).
  rt::Task<std::shared_ptr<const DacEngine>> engine();

  const DacCodecSettings& settings() const noexcept { return settings_; }

 private:
  using Frame = rt::BackendFrame<const DacEngine, AudioError>;
  using Lease = Frame::Lease;

  rt::Task<std::pair<std::filesystem::path, std::filesystem::path>> fetch_model_files() const;
  rt::Task<std::shared_ptr<const DacEngine>> build() const;

  DacCodecSettings settings_;
  std::string id_;
  Frame frame_;
};

}  // namespace ploven::audio
