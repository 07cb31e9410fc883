#include "audio/vc/rvc.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include "audio/wav/wav.h"
#include "local/torch/backend.h"
#include "model-cache/fetch.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::audio::vc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWeightsTarget = "ploven_audio_vc::backends::rvc::weights";

const RvcNets& nets() {
  try {
    return local::torch::entry_as<RvcNets>("audio.rvc");
  } catch (const local::torch::TorchUnavailable& e) {
    throw AudioError::vc_engine_not_available(e.what());
  }
}

/// The tensors of a checkpoint: those of the root dictionary, else of the dictionary under `key`
/// (when given), else of the first top-level entry that is a dictionary of tensors.
std::vector<std::pair<std::string, local::weights::PthTensorRef>> checkpoint_tensors(const local::weights::PthFile& file,
                                                                                    const char* key) {
  using Kind = local::weights::PickleValue::Kind;
  const auto& root = file.root();
  if (root.kind != Kind::Dict) return {};
  if (key != nullptr) {
    auto nested = root.get(key);
    if (nested && nested->kind == Kind::Dict) return file.tensors_of(nested);
  }
  auto top = file.tensors_of();
  if (!top.empty()) return top;
  for (const auto& [k, v] : root.entries) {
    if (v->kind == Kind::Dict) {
      auto nested = file.tensors_of(v);
      if (!nested.empty()) return nested;
    }
  }
  return {};
}

std::string net_text(const AudioError& e, const char* prefix) { return std::string(prefix) + e.what(); }

// A network's failure under the prefix of its kind: a tensor's (`tensor`) or a refused input's (`input`).
std::string net_text(const AudioError& e, const char* tensor, const char* input) {
  return net_text(e, e.code() == AudioError::Code{AudioError::Family::Network, AudioError::Kind::Tensor} ? tensor : input);
}

// Samples per second out of a generator of `config`: 100 pitch frames a second, U samples each.
std::uint64_t generator_rate(const NsfHifiganConfig& config) {
  std::uint64_t rate = 100;
  for (std::size_t r : config.upsample_rates) rate *= r;
  return rate;
}

const char* const kV1Refusal =
    "RVC v1 (256-dim legacy ContentVec) requires a different model topology than fairseq HuBERT-base; the current "
    "loader supports v2 only. Pass RvcVersion::V2 and a hubert_base.pt-compatible checkpoint, or open an issue if v1 "
    "support is required.";

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code code(errno, std::generic_category());
    throw AudioError::vc_io(code, code.message() + " (os error " + std::to_string(code.value()) + ")");
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

namespace {

// The generator's tensors of a voice file under the network's names, weight-norm pairs folded.
NamedTensors generator_tensors(const fs::path& path) {
  std::optional<local::weights::PthFile> file;
  try {
    file = local::weights::PthFile::open(path);
  } catch (const std::exception& e) {
    throw AudioError::vc_model_load("rvc pth open " + path.string() + ": " + e.what());
  }
  NamedTensors kept;
  std::size_t dropped = 0;
  for (const auto& [stored, ref] : checkpoint_tensors(*file, "weight")) {
    bool drop = false;
    std::string name = remap_generator_key(stored, drop);
    // Published voice files keep the speaker table at the top level.
    if (drop && stored == "emb_g.weight") {
      name = stored;
      drop = false;
    }
    if (drop) {
      ++dropped;
      continue;
    }
    try {
      kept[name] = file->to_f32(ref);
      file->release(ref);  // held once: the floats stay, the file's pages go as the load goes on
    } catch (const std::exception& e) {
      throw AudioError::vc_model_load("rvc pth load " + stored + ": " + e.what());
    }
  }
  try {
    fold_weight_norm(kept);
  } catch (const AudioError& e) {
    throw AudioError::vc_model_load(std::string("rvc generator construct: nsf-hifigan tensorkit: ") + e.what());
  }
  // A linear source mix stored as (1, 9) is the (1, 9, 1) convolution.
  if (auto it = kept.find("m_source.l_linear.weight"); it != kept.end() && it->second.shape.size() == 2) {
    it->second.shape.push_back(1);
  }
  if (kept.empty()) {
    throw AudioError::vc_model_load("rvc pth " + path.string() + " contained no generator tensors after remap (dropped " +
                              std::to_string(dropped) + ")");
  }
  PLOVEN_EVENT(tracing::Level::Debug, kWeightsTarget, "rvc generator weights remapped", {"kept", std::to_string(kept.size())},
               {"dropped", std::to_string(dropped)});
  return kept;
}

}  // namespace

std::shared_ptr<const GeneratorNet> load_generator_weights(const fs::path& path, const VoiceMeta& meta) {
  NamedTensors kept = generator_tensors(path);
  NsfHifiganConfig config;
  config.sample_rate = meta.sample_rate_hz;
  if (std::string why = check_config(config); !why.empty()) {
    throw AudioError::vc_model_load("rvc generator construct: nsf-hifigan load: " + why);
  }
  // The generator renders every 10 ms pitch frame as U samples: its output rate is 100 * U, whatever
  // meta.toml says. A different rate would label the samples wrongly and mistune the sine source.
  const std::uint64_t rate = generator_rate(config);
  if (meta.sample_rate_hz != rate) {
    throw AudioError::vc_model_load("rvc generator construct: meta.toml sample_rate_hz " + std::to_string(meta.sample_rate_hz) +
                              " differs from the generator's output rate of " + std::to_string(rate) + " Hz");
  }
  try {
    return nets().generator(std::move(kept), config);
  } catch (const AudioError& e) {
    if (e.is_vc()) throw;
    throw AudioError::vc_model_load("rvc generator construct: " + net_text(e, "nsf-hifigan tensorkit: ", "nsf-hifigan load: "));
  }
}

std::shared_ptr<const HubertNet> load_hubert(const fs::path& path, RvcVersion version) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) throw AudioError::vc_model_load("hubert: weights path does not exist: " + path.string());
  if (version == RvcVersion::V1) throw AudioError::vc_model_load(std::string("hubert: ") + kV1Refusal);
  NamedTensors tensors;
  try {
    const local::weights::PthFile file = local::weights::PthFile::open(path);
    for (const auto& [name, ref] : checkpoint_tensors(file, "model")) {
      tensors[name] = file.to_f32(ref);
      file.release(ref);  // held once: the floats stay, the file's pages go as the load goes on
    }
  } catch (const std::exception& e) {
    throw AudioError::vc_model_load("hubert: hubert load: PthFile::open(" + path.string() + ", key=model) failed: " + e.what());
  }
  try {
    fold_weight_norm(tensors);
  } catch (const AudioError& e) {
    throw AudioError::vc_model_load(net_text(e, "hubert tensorkit: "));
  }
  try {
    return nets().hubert(std::move(tensors));
  } catch (const AudioError& e) {
    if (e.is_vc()) throw;
    throw AudioError::vc_conversion(net_text(e, "hubert tensorkit: "));
  }
}

namespace {

// The mean of the channels of interleaved 16-bit PCM frames (`data` a whole number of them).
std::vector<float> mono_of_pcm16(std::span<const std::uint8_t> data, std::size_t channels) {
  const std::size_t stride = 2 * channels;
  std::vector<float> out;
  out.reserve(data.size() / stride);
  const float inv = 1.0f / static_cast<float>(channels);
  for (std::size_t f = 0; f < data.size(); f += stride) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const auto v = static_cast<std::int16_t>(data[f + 2 * c] | (data[f + 2 * c + 1] << 8));
      sum += static_cast<float>(v) * (1.0f / 32767.0f);
    }
    out.push_back(sum * inv);
  }
  return out;
}

}  // namespace

std::vector<float> parse_input_wav(std::span<const std::uint8_t> b, std::uint32_t& sample_rate) {
  auto fail = [](std::string m) { return AudioError::vc_conversion(std::move(m)); };
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  if (b.size() < 44) throw fail("input WAV too small (need at least 44-byte header)");
  if (std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    throw fail("input is not a RIFF/WAVE file");
  }
  std::optional<std::array<std::uint32_t, 4>> fmt;  // format, channels, rate, bits
  std::optional<std::span<const std::uint8_t>> data;
  std::size_t offset = 12;
  while (offset + 8 <= b.size() && !(fmt && data)) {
    const std::uint32_t size = u32(offset + 4);
    const std::size_t start = offset + 8;
    const std::size_t end = std::min<std::size_t>(b.size(), start + static_cast<std::size_t>(size));
    if (std::memcmp(b.data() + offset, "fmt ", 4) == 0) {
      if (end - start < 16) throw fail("WAV fmt chunk shorter than 16 bytes");
      fmt = std::array<std::uint32_t, 4>{u16(start), u16(start + 2), u32(start + 4), u16(start + 14)};
    } else if (std::memcmp(b.data() + offset, "data", 4) == 0) {
      data = b.subspan(start, end - start);
    }
    offset = end + (end % 2);
  }
  if (!fmt) throw fail("WAV missing fmt chunk");
  if (!data) throw fail("WAV missing data chunk");
  const auto [format, channels, rate, bits] = *fmt;
  if (format != 1) throw fail("WAV audio_format = " + std::to_string(format) + "; only PCM (1) is supported");
  if (bits != 16) throw fail("WAV bits_per_sample = " + std::to_string(bits) + "; only 16-bit PCM is supported");
  if (channels == 0) throw fail("WAV has zero channels");
  const std::size_t stride = 2 * channels;
  if (data->size() % stride != 0) {
    throw fail("WAV data length " + std::to_string(data->size()) + " not a multiple of frame stride " +
               std::to_string(stride));
  }
  // The rate decides how much the input grows on its way to 16 kHz: it must be a real audio rate, and
  // the input no longer than one conversion takes. A header that gives no rate (0) is read as 16 kHz,
  // the samples taken as they are.
  if (rate != 0 && (rate < kMinInputRate || rate > kMaxInputRate)) {
    throw fail("WAV sample_rate = " + std::to_string(rate) + " Hz; only " + std::to_string(kMinInputRate) + " to " +
               std::to_string(kMaxInputRate) + " Hz is supported");
  }
  const std::size_t frames = data->size() / stride;
  const std::uint32_t frames_per_second = rate == 0 ? 16000 : rate;
  if (frames > kMaxInputSeconds * frames_per_second) {
    throw fail("WAV of " + std::to_string(frames) + " frames at " + std::to_string(frames_per_second) +
               " Hz lasts longer than the " +
               std::to_string(kMaxInputSeconds) + " s a conversion takes");
  }
  sample_rate = rate;
  return mono_of_pcm16(*data, channels);
}

std::vector<float> resample_to_16k(std::span<const float> in, std::uint32_t rate) {
  if (in.empty()) return {};
  if (rate == 0) return {in.begin(), in.end()};
  const double m = std::round(16000.0 * static_cast<double>(in.size()) / rate);
  const std::size_t out_len = m < 0 ? 0 : static_cast<std::size_t>(m);
  if (out_len < 2) return {in.begin(), in.end()};
  const std::size_t n = in.size();
  const double step = static_cast<double>(n - 1) / static_cast<double>(out_len - 1);
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double p = static_cast<double>(i) * step;
    const auto j = static_cast<std::size_t>(std::floor(p));
    const auto f = static_cast<float>(p - static_cast<double>(j));
    out[i] = (1.0f - f) * in[std::min(j, n - 1)] + f * in[std::min(j + 1, n - 1)];
  }
  return out;
}

std::int64_t coarse_pitch(float f) {
  if (!(f > 0.0f)) return 0;
  if (f <= 50.0f) return 1;
  if (f >= 1100.0f) return 255;
  const float mel = 1127.0f * std::log(1.0f + f / 700.0f);
  const float v = std::clamp((mel - 77.75493f) / 986.65326f, 0.0f, 1.0f);
  return std::min<std::int64_t>(255, static_cast<std::int64_t>(std::round(1.0f + v * 254.0f)));
}

std::shared_ptr<RvcBackend> RvcBackend::create(std::optional<model_cache::hub::HubConfig> hub) {
  return std::shared_ptr<RvcBackend>(new RvcBackend(std::move(hub)));
}

rt::Task<std::vector<TargetVoice>> RvcBackend::list_target_voices() {
  auto listing = [] { return list_voices_in(resolve_voice_dir()); };
  const rt::CancelToken token;
  co_return co_await rt::on_blocking_pool(token, std::move(listing));
}

rt::Task<void> RvcBackend::register_target_voice(std::string, fs::path) { throw registration_refused(); co_return; }

rt::Task<std::shared_ptr<const RvcVoice>> RvcBackend::load_voice(std::string voice_id) {
  {
    auto guard = co_await voices_.read();
    auto it = guard->find(voice_id);
    if (it != guard->end()) co_return it->second;
  }
  auto loading = [voice_id]() -> std::shared_ptr<const RvcVoice> {
    const fs::path dir = resolve_voice_dir() / voice_id;
    std::error_code ec;
    // A voice id is one path component: anything else cannot name a voice.
    if (!valid_voice_id(voice_id) || !fs::is_directory(dir, ec)) {
      throw AudioError::vc_voice_not_found(voice_id + ": directory " + dir.string() +
                                     " does not exist (see $PLOVEN_RVC_VOICE_DIR)");
    }
    const fs::path model = dir / "model.pth", index = dir / "index.bin", meta_path = dir / "meta.toml";
    if (!fs::is_regular_file(model, ec)) throw AudioError::vc_voice_not_found(voice_id + ": missing model.pth at " + model.string());
    if (!fs::is_regular_file(index, ec)) throw AudioError::vc_voice_not_found(voice_id + ": missing index.bin at " + index.string());
    VoiceMeta meta;
    if (fs::is_regular_file(meta_path, ec)) {
      auto parsed = parse_voice_meta(read_voice_text(meta_path));
      if (auto* why = std::get_if<std::string_view>(&parsed)) {
        throw AudioError::vc_model_load(voice_id + ": parse " + meta_path.string() + ": " + std::string(*why));
      }
      meta = std::get<VoiceMeta>(parsed);
    }
    // Content features come from the v2 encoder only; a v1 voice would be fed features it was not
    // trained on.
    if (meta.version() == RvcVersion::V1) throw AudioError::vc_model_load(voice_id + ": hubert: " + kV1Refusal);
    auto loaded = std::make_shared<RvcVoice>();
    try {
      loaded->index = RetrievalIndex::load(index);
    } catch (const AudioError& e) {
      throw AudioError::vc_model_load(voice_id + ": load " + index.string() + ": " + e.what());
    }
    loaded->generator = load_generator_weights(model, meta);
    loaded->speaker_id = meta.speaker_id;
    loaded->sample_rate_hz = meta.sample_rate_hz;
    loaded->version = meta.version();
    return loaded;
  };
  const rt::CancelToken token;
  std::shared_ptr<const RvcVoice> voice = co_await rt::on_blocking_pool(token, std::move(loading));
  auto guard = co_await voices_.write();
  auto [it, inserted] = guard->emplace(voice_id, std::move(voice));
  co_return it->second;
}

namespace {

/// One file of the shared model repository at "main", in the hub client's own cache (downloaded unless
/// it is there already); a dropped load stops its download.
rt::Task<fs::path> fetch_shared_model(std::optional<model_cache::hub::HubConfig> hub, std::string file) {
  rt::Task<fs::path> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_file(model_cache::FileStore::in_hub_cache(model_cache::HubSettings{std::move(hub)}),
                                         kSharedModelRepo, std::nullopt, file),
      [file](const model_cache::FetchError& e) {
        if (e.setup_failed()) return AudioError::vc_model_load("rvc model-hub api: " + e.reason());
        return AudioError::vc_model_load(std::string("rvc model-hub fetch ") + kSharedModelRepo + "/" + file + ": " +
                                         e.reason());
      });
  co_return co_await std::move(fetch);
}

// The pitch model: fetched, then read on the blocking pool.
rt::Task<std::shared_ptr<const RmvpeModel>> load_rmvpe(std::optional<model_cache::hub::HubConfig> hub) {
  fs::path path;
  path = co_await fetch_shared_model(hub, "rmvpe.onnx");
  auto loading = [path] {
    try {
      return RmvpeModel::load(path, 0.03f);
    } catch (const AudioError& e) {
      throw AudioError::vc_model_load(std::string("rmvpe: ") + e.what());
    }
  };
  co_return co_await rt::on_blocking_pool(rt::CancelToken(), std::move(loading));
}

// The content encoder: fetched, then read on the blocking pool.
rt::Task<std::shared_ptr<const HubertNet>> load_hubert_net(std::optional<model_cache::hub::HubConfig> hub) {
  fs::path path;
  path = co_await fetch_shared_model(hub, "hubert_base.pt");
  auto loading = [path] { return load_hubert(path, RvcVersion::V2); };
  co_return co_await rt::on_blocking_pool(rt::CancelToken(), std::move(loading));
}

// Both shared models, the pitch model first. Without the engine nothing is worth fetching.
rt::Task<std::shared_ptr<const SharedModels>> load_shared(std::optional<model_cache::hub::HubConfig> hub) {
  nets();
  auto models = std::make_shared<SharedModels>();
  rt::Task<std::shared_ptr<const RmvpeModel>> rmvpe = load_rmvpe(hub);
  models->rmvpe = co_await std::move(rmvpe);
  rt::Task<std::shared_ptr<const HubertNet>> hubert = load_hubert_net(std::move(hub));
  models->hubert = co_await std::move(hubert);
  co_return models;
}

}  // namespace

RvcBackend::RvcBackend(std::optional<model_cache::hub::HubConfig> hub)
    : hub_(std::move(hub)),
      shared_(rt::UnloadPolicy::Release, "the local engine", [hub = hub_] { return load_shared(hub); }, {}) {}

rt::Task<void> RvcBackend::load_shared_models() { return shared_.load(); }

namespace {

// HuBERT's content features of 16 kHz `samples`: `frames` rows of the net's width.
std::vector<float> content_features(const HubertNet& hubert, const std::vector<float>& samples, std::size_t& frames) {
  const std::size_t n_in = samples.size();
  if (n_in < 400) {
    throw AudioError::vc_conversion("hubert: input too short: " + std::to_string(n_in) +
                              " samples < one HuBERT frame (320 samples / 20 ms at 16 kHz)");
  }
  try {
    return hubert.forward(samples, frames);
  } catch (const AudioError& e) {
    throw AudioError::vc_conversion(net_text(e, "hubert tensorkit: ", "hubert: "));
  }
}

// The content at the pitch's rate, channel-major. Content frames are 20 ms, pitch values 10 ms: each
// content frame covers two pitch values, and the last frame is held over the tail the encoder's receptive
// field leaves uncovered.
std::vector<float> content_per_pitch(const std::vector<float>& blended, std::size_t frames, std::size_t dim, std::size_t n) {
  std::vector<float> content(dim * n);
  for (std::size_t c = 0; c < dim; ++c) {
    for (std::size_t t = 0; t < n; ++t) content[c * n + t] = blended[std::min(t / 2, frames - 1) * dim + c];
  }
  return content;
}

// The voice's rendering of 16 kHz `samples` with their `pitch` (10 ms values), at the voice's rate.
// `token` is checked before each of the three stages.
std::vector<float> synthesise(const HubertNet& hubert, const RvcVoice& voice, const std::vector<float>& samples,
                              const std::vector<float>& pitch, std::size_t k, float ratio, const rt::CancelToken& token) {
  if (!token.step()) throw rt::Cancelled();
  std::size_t frames = 0;
  const std::vector<float> features = content_features(hubert, samples, frames);
  if (!token.step()) throw rt::Cancelled();
  const std::size_t dim = hubert.width();
  std::vector<float> blended;
  try {
    blended = voice.index.query({1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(dim)}, features, k, ratio);
  } catch (const AudioError& e) {
    const bool empty = e.code() == AudioError::Code{AudioError::Family::Retrieval, AudioError::Kind::Empty};
    throw AudioError::vc_conversion(empty ? std::string(e.what()) : "retrieval: " + e.detail());
  }
  const std::size_t n = pitch.size();
  if (frames == 0 || n == 0) throw AudioError::vc_conversion("no frames to synthesise");
  const std::vector<float> content = content_per_pitch(blended, frames, dim, n);
  std::vector<std::int64_t> coarse(n);
  for (std::size_t t = 0; t < n; ++t) coarse[t] = coarse_pitch(pitch[t]);
  if (!token.step()) throw rt::Cancelled();
  std::vector<float> out;
  try {
    out = voice.generator->forward(content, dim, coarse, pitch, voice.speaker_id);
  } catch (const AudioError& e) {
    throw AudioError::vc_conversion(net_text(e, "nsf-hifigan tensorkit: ", "nsf-hifigan: "));
  }
  // The generator renders whole 10 ms frames; the result is as long as the input.
  const auto expected =
      static_cast<std::size_t>(std::llround(static_cast<double>(samples.size()) * voice.sample_rate_hz / 16000.0));
  if (out.size() > expected) out.resize(expected);
  return out;
}

}  // namespace

rt::Task<std::vector<float>> RvcBackend::convert_pcm_16k(std::vector<float> samples, std::string voice_id,
                                                        rt::CancelToken token) {
  std::shared_ptr<const RvcVoice> voice = co_await load_voice(voice_id);
  if (samples.empty()) throw AudioError::vc_conversion("source audio is empty");
  // (The engine-unavailable answer comes before any download.)
  const auto leased = co_await shared_.lease();
  std::shared_ptr<const RmvpeModel> rmvpe = leased->rmvpe;
  std::shared_ptr<const HubertNet> hubert = leased->hubert;
  auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
  auto estimating = [rmvpe, shared](const rt::CancelToken& token) {
    if (!token.step()) throw rt::Cancelled();
    try {
      return rmvpe->estimate(*shared);
    } catch (const AudioError& e) {
      throw AudioError::vc_conversion(std::string("rmvpe: ") + e.what());
    }
  };
  std::vector<float> pitch = co_await rt::on_blocking_pool(token, std::move(estimating));
  const std::size_t k = retrieval_k;
  const float ratio = retrieval_ratio;
  auto synthesis = [hubert, voice, shared, pitch = std::move(pitch), k, ratio](const rt::CancelToken& token) {
    return synthesise(*hubert, *voice, *shared, pitch, k, ratio, token);
  };
  co_return co_await rt::on_blocking_pool(token, std::move(synthesis));
}

rt::Task<std::vector<std::uint8_t>> RvcBackend::convert_voice(fs::path input_audio_path, std::string target_voice_id) {
  std::shared_ptr<const RvcVoice> voice = co_await load_voice(target_voice_id);
  auto reading = [input_audio_path] {
    std::uint32_t rate = 0;
    std::vector<float> decoded = parse_input_wav(read_file(input_audio_path), rate);
    if (rate != 16000) decoded = resample_to_16k(decoded, rate);
    return decoded;
  };
  const rt::CancelToken token;
  std::vector<float> samples = co_await rt::on_blocking_pool(token, std::move(reading));
  if (samples.empty()) throw AudioError::vc_conversion("source audio is empty");
  std::vector<float> out = co_await convert_pcm_16k(std::move(samples), target_voice_id);
  co_return encode_wav_pcm16(out, voice->sample_rate_hz, 1);
}

namespace {

/// One converted chunk, or the failure of its conversion.
using ConvertedItem = std::variant<std::vector<float>, AudioError>;

// A stream's producer: converts the source in chunks of `kStreamChunk` samples (the rest as a last, shorter
// one), each on its own through the whole pipeline, and queues each result, waiting while the reader is
// `kStreamQueue` results behind. A failed chunk is one error item and the next chunk goes on. Every chunk's
// native work runs under the stream's token, which the reading end cancels when it goes: the chunk in progress
// stops at its next stage and no further chunk begins (its first job is refused at once). The producer also
// stops when a send finds the reader gone, or when the source is done.
rt::Task<void> produce_converted(std::shared_ptr<RvcBackend> backend, std::vector<float> source, std::string voice,
                                 rt::bounded::Sender<ConvertedItem> out, rt::CancelToken token) {
  for (std::size_t at = 0; at < source.size(); at += kStreamChunk) {
    const std::size_t n = std::min(kStreamChunk, source.size() - at);
    std::vector<float> chunk(source.begin() + static_cast<std::ptrdiff_t>(at),
                             source.begin() + static_cast<std::ptrdiff_t>(at + n));
    std::optional<ConvertedItem> item;
    try {
      item.emplace(co_await backend->convert_pcm_16k(std::move(chunk), voice, token));
    } catch (const AudioError& e) {
      item.emplace(e.is_vc() ? e : AudioError::vc_conversion(e.what()));
    } catch (const rt::Cancelled&) {
      co_return;  // the reader went, or refused at exit: the stream just ends
    } catch (const std::exception& e) {
      item.emplace(AudioError::vc_conversion(e.what()));
    }
    if (!co_await out.send(std::move(*item))) co_return;
  }
}

// The reading end of a stream: the producer's items in order, then the end, which stays. Dropping it cancels
// the producer's token.
class ConvertStream : public AsyncStream<AudioChunk> {
 public:
  ConvertStream(rt::bounded::Receiver<ConvertedItem> items, rt::CancelToken token)
      : items_(std::move(items)), cancel_on_drop_(std::move(token)) {}

  rt::Task<std::optional<AudioChunk>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<ConvertedItem> item = co_await items_.recv();
    if (!item) {
      done_ = true;
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<AudioError>(&*item)) throw *error;
    AudioChunk out;
    out.samples = std::get<std::vector<float>>(std::move(*item));
    co_return out;
  }

 private:
  rt::bounded::Receiver<ConvertedItem> items_;
  rt::CancelOnDrop cancel_on_drop_;
  bool done_ = false;
};

}  // namespace

rt::Task<StreamPtr<AudioChunk>> RvcBackend::stream_convert_pcm(std::vector<float> input_pcm, std::string target_voice_id) {
  auto [sender, receiver] = rt::bounded::channel<ConvertedItem>(kStreamQueue);
  const rt::CancelToken token;
  // Detached: it ends with the source, or within one step of its chunk once the stream is dropped.
  rt::spawn(produce_converted(shared_from_this(), std::move(input_pcm), std::move(target_voice_id), std::move(sender),
                              token))
      .detach();
  co_return std::make_unique<ConvertStream>(std::move(receiver), token);
}

}  // namespace ploven::audio::vc
