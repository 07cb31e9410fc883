/*
 * Turns PCM samples into DAC tokens and back with a network built from a repository's weights and
 * configuration. The frame is handed build(), which opens the backend library, fetches the two
 * files and constructs the engine as a blocking job. Encoding and decoding take a lease from that
 * frame, check the input against the loaded engine, and run the network as a job of the same frame
 * under a per-call token. Failures are sorted into the codec's own errors on the way out, and load
 * failures are then restated in lifecycle terms.
 */
#include "audio/codec/dac.h"

#include "audio/codec/safetensors_source.h"
#include "audio/stt/stt.h"
#include "local/torch/backend.h"
#include "model-cache/fetch.h"
#include "platform/codec/record.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {

namespace {

// Reported only while no engine is loaded; after a load the configuration's values replace both
// defaults, so callers may see these numbers change.
constexpr std::uint32_t kDefaultRate = 44100;
constexpr std::size_t kDefaultCodebooks = 9;

}  // namespace

// The type_identity argument picks the overload by type without needing a config object. The
// return type is deduced, so this definition has to come before its use, and the static is built
// once, on the first call.
inline const auto& record_spec(std::type_identity<HfDacConfig>) {
  static const auto spec = codec::record<HfDacConfig>(
      "struct HfDacConfig", codec::field("sampling_rate", &HfDacConfig::sampling_rate),
      codec::field("n_codebooks", &HfDacConfig::n_codebooks), codec::field("codebook_size", &HfDacConfig::codebook_size),
      codec::field("hidden_size", &HfDacConfig::hidden_size),
      codec::field("hop_length", &HfDacConfig::hop_length, codec::Presence::Defaulted));
  return spec;
}

HfDacConfig parse_dac_config(std::string_view text) { return codec::read_json_text<HfDacConfig>(text); }

AudioError lifecycle_error(const AudioError& error) {
  using Kind = AudioError::Kind;
  // An error from outside the codec is treated as Backend whatever its own kind. A foreign Io
  // error, for instance, takes the default branch and keeps its whole text but not its error code.
  switch (error.is_dac() ? error.kind() : Kind::Backend) {
    case Kind::Unavailable:
      return AudioError::capability_not_supported(
          "DAC codec backend not built; build with the libtorch backend enabled to use it");
    case Kind::Unsupported: return AudioError::capability_not_supported(error.detail());
    case Kind::Io: return AudioError::io(error.io_code(), error.detail());
    case Kind::InvalidInput: return AudioError::invalid_input(error.detail());
    default: return AudioError::backend(error.what());
  }
}

DacCodec::DacCodec() : DacCodec(DacCodecSettings{}) {}

namespace {

// A failure of the codec's blocking work that is not its own (an allocation failure, say) is reported as the
// join failure it is; a cancellation stays one.
constexpr rt::Failures<AudioError> kJobFailures{&AudioError::dac_backend, "blocking task join failed: ",
                                                [](const AudioError& error) { return error.is_dac(); }};
// A failed load reports the codec's own error in the lifecycle's words.
constexpr rt::LoadFailures<AudioError> kLoadFailures{[](const AudioError& error) { return error.is_dac(); },
                                                     &lifecycle_error};

}  // namespace

// `id_` reads `settings_` because the parameter has already been moved from. Members are
// initialised in declaration order, so `settings_` must be declared before `id_`. The builder
// captures `this`, so the frame may call it only while this object stays alive at the same
// address.
DacCodec::DacCodec(DacCodecSettings settings)
    : settings_(std::move(settings)),
      id_("dac:" + settings_.repository),
      frame_(rt::UnloadPolicy::Release, "the local engine", [this] { return build(); }, kJobFailures,
             kLoadFailures) {}

rt::Task<void> DacCodec::load() { return frame_.load(); }

rt::Task<bool> DacCodec::is_loaded() { return frame_.is_loaded(); }

std::uint32_t DacCodec::sample_rate() const {
  // Only asks for an engine that is already there, because this synchronous call can't await a
  // load. The lease is held in a local so that the engine stays valid while the field is read.
  const std::optional<Lease> loaded = frame_.slot().try_get();
  return loaded ? (*loaded)->sampling_rate : kDefaultRate;
}

std::size_t DacCodec::num_codebooks() const {
  const std::optional<Lease> loaded = frame_.slot().try_get();
  return loaded ? (*loaded)->n_codebooks : kDefaultCodebooks;
}

// Returns the weights path first and the configuration path second. That order comes from the file
// list in the request, and build() relies on it, so the two must change together.
rt::Task<std::pair<std::filesystem::path, std::filesystem::path>> DacCodec::fetch_model_files() const {
  rt::Task<std::vector<std::filesystem::path>> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_files(
          model_cache::FileStore::in_hub_cache(model_cache::HubSettings{settings_.hub, settings_.cache_dir}),
          settings_.repository, settings_.revision.value_or("main"), {settings_.weights_file, settings_.config_file},
          {}, rt::CancelToken()),
      [repository = settings_.repository](const model_cache::FetchError& e) {
        // The lambda owns a copy of the repository name, so it doesn't depend on this object when
        // a fetch failure is translated.
        return AudioError::dac_hub_fetch(repository, e.reason());
      });
  std::vector<std::filesystem::path> paths = co_await std::move(fetch);
  // Guards the two index accesses below against a result of another length.
  if (paths.size() != 2) throw AudioError::dac_hub_fetch(settings_.repository, "");
  co_return std::make_pair(std::move(paths[0]), std::move(paths[1]));
}

namespace {

// Steps after the fetch, on the blocking pool: the configuration read and parsed, the weights mapped,
// the network built.
std::shared_ptr<const DacEngine> build_engine(const dac::DacFactory& factory, const std::filesystem::path& weights,
                                              const std::filesystem::path& config_path, std::size_t encoder_width,
                                              std::size_t decoder_width) {
  // Each step below has its own handler, so the error tells whether reading, parsing, mapping or
  // building failed.
  std::vector<std::uint8_t> bytes;
  try {
    bytes = read_file_bytes(config_path);
  } catch (const std::system_error& e) {
    const std::error_code code = e.code();
    // Joins the system's text and number; a missing file on Linux reads "No such file or directory
    // (os error 2)".
    throw AudioError::dac_io(code, code.message() + " (os error " + std::to_string(code.value()) + ")");
  }
  HfDacConfig config;
  try {
    // The view points into `bytes`, which must stay alive until parsing has finished.
    config = parse_dac_config(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const codec::JsonError& e) {
    throw AudioError::dac_backend("failed to parse DAC config.json at " + config_path.string() + ": " + e.what());
  }
  // Optional so that it can be constructed inside the try block and still be used by the factory
  // call after it.
  std::optional<dac::SafetensorsSource> source;
  try {
    source.emplace(weights);
  } catch (const std::exception& e) {
    throw AudioError::dac_tensor(e.what());
  }
  const dac::DacModelConfig model_config{config.n_codebooks, config.codebook_size, config.hidden_size, encoder_width,
                                           decoder_width};
  auto engine = std::make_shared<DacEngine>();
  try {
    engine->model = factory.build(model_config, *source);
  } catch (const std::bad_alloc&) {
    // bad_alloc is a std::exception, so without this earlier handler running out of memory would
    // be reported as a tensor error. Rethrown, it isn't a DAC error and gets the join failure
    // wording of kJobFailures.
    throw;
  } catch (const std::exception& e) {
    throw AudioError::dac_tensor(e.what());
  }
  // The engine carries the configuration's own values because the encode and decode checks compare
  // against them. It is returned as const, so it can be shared between calls without being changed
  // through this pointer.
  engine->n_codebooks = config.n_codebooks;
  engine->sampling_rate = config.sampling_rate;
  return engine;
}

// The factory of the backend library; AudioError DacNotBuilt when the library does not open.
const dac::DacFactory& dac_factory() {
  try {
    return local::torch::entry_as<dac::DacFactory>(dac::kDacEntry);
  } catch (const local::torch::TorchUnavailable&) {
    throw AudioError::dac_not_built();
  }
}

// The network's step check: counts the step on the call's token and stops the work once it is cancelled.
dac::StepCheck step_check(const rt::CancelToken& token) {
  // Holds the token by reference, so the callback must not outlive it. Both callers make it inside
  // the job and use it only for the duration of one network call.
  return [&token] {
    if (!token.step()) throw rt::Cancelled();
  };
}

// A failure of the network as the codec's tensor error; a stop (the token cancelled) stays one.
template <class F>
auto network_call(F&& body) {
  // Handlers are tried in order, so the two rethrows must stay ahead of the general one. A
  // cancellation would otherwise risk being reported as a tensor error.
  try {
    return body();
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw AudioError::dac_tensor(e.what());
  }
}

}  // namespace

rt::Task<std::shared_ptr<const DacEngine>> DacCodec::build() const {
  // Without the backend library nothing is worth fetching.
  const dac::DacFactory& factory = dac_factory();
  // (No lambda inside a co_await expression: coroutine rules, DEVELOPERS.md.)
  const std::pair<std::filesystem::path, std::filesystem::path> files = co_await fetch_model_files();
  // The paths and widths are copied into the job, so it doesn't read this object from another
  // thread. The factory is captured by reference and must outlive the job.
  auto job = [&factory, files, e = settings_.encoder_width, d = settings_.decoder_width] {
    return build_engine(factory, files.first, files.second, e, d);
  };
  auto built = frame_.run(rt::CancelToken(), std::move(job));
  co_return co_await std::move(built);
}

rt::Task<std::shared_ptr<const DacEngine>> DacCodec::engine() {
  // The lease ends with this call; from then on the caller keeps the engine alive through the
  // shared pointer alone.
  const Lease loaded = co_await frame_.lease();
  co_return loaded.engine();
}

rt::Task<std::vector<std::uint32_t>> DacCodec::encode_pcm(std::vector<float> samples, std::uint32_t sample_rate) {
  // Needs no engine, so it comes before the lease. The rate check has to wait, since the expected
  // rate is known only from the loaded configuration.
  if (samples.empty()) throw AudioError::dac_invalid_input("PCM input is empty");
  // The call's token: the network checks it before each block, and it is cancelled when the call goes.
  const rt::CancelToken token;
  // `engine` below is a reference obtained from this lease, so the lease must stay in scope until
  // the last use, after the job has been awaited.
  const Lease loaded = co_await frame_.lease(token);
  const std::shared_ptr<const DacEngine>& engine = loaded.engine();
  if (sample_rate != engine->sampling_rate) {
    throw AudioError::dac_invalid_input("expected sample rate " + std::to_string(engine->sampling_rate) + " Hz, got " +
                                    std::to_string(sample_rate) + " Hz -- resample first");
  }
  // The encoder's strided convolutions cannot form a frame from less.
  if (samples.size() < dac::kDacHop) {
    throw AudioError::dac_invalid_input("PCM input of " + std::to_string(samples.size()) +
                                    " samples is shorter than one frame of " + std::to_string(dac::kDacHop));
  }
  // Captures the shared pointer by value, so the job owns a share of the engine, and takes over
  // the samples without copying them. The inner `token` is the one the frame passes in, not the
  // local above.
  auto job = [engine, samples = std::move(samples)](const rt::CancelToken& token) {
    return network_call([&] { return engine->model->encode(samples, step_check(token)); });
  };
  auto encode = frame_.run(token, std::move(job));
  dac::DacCodes codes = co_await std::move(encode);
  // Callers split the flat token list by the configured codebook count, so a network that
  // disagrees with it must fail here rather than return tokens that would be grouped wrongly.
  if (codes.codebooks != engine->n_codebooks) {
    throw AudioError::dac_backend("DAC encoder produced " + std::to_string(codes.codebooks) + " codebooks, expected " +
                              std::to_string(engine->n_codebooks) + " from loaded config");
  }
  co_return std::move(codes.tokens);
}

rt::Task<std::vector<float>> DacCodec::decode_tokens(std::vector<std::uint32_t> tokens, std::size_t num_codebooks) {
  // Must come before the next test, because a remainder by zero is undefined.
  if (num_codebooks == 0) throw AudioError::dac_invalid_input("num_codebooks must be > 0");
  // Each frame needs one token per codebook. With 9 codebooks, 18 tokens make 2 frames, while 20
  // leave a remainder of 2 and are refused. Zero also divides evenly, hence the separate test for
  // an empty list.
  if (tokens.empty() || tokens.size() % num_codebooks != 0) {
    throw AudioError::dac_invalid_input("token count " + std::to_string(tokens.size()) +
                                    " is not a positive multiple of num_codebooks " + std::to_string(num_codebooks));
  }
  const rt::CancelToken token;
  const Lease loaded = co_await frame_.lease(token);
  const std::shared_ptr<const DacEngine>& engine = loaded.engine();
  // Divisibility alone isn't enough: 18 tokens also divide by 6, but a network loaded with 9
  // codebooks would read them in the wrong groups.
  if (num_codebooks != engine->n_codebooks) {
    throw AudioError::dac_invalid_input("expected num_codebooks " + std::to_string(engine->n_codebooks) +
                                    " (from loaded model), got " + std::to_string(num_codebooks));
  }
  auto job = [engine, tokens = std::move(tokens), num_codebooks](const rt::CancelToken& token) {
    return network_call([&] { return engine->model->decode(tokens, num_codebooks, step_check(token)); });
  };
  auto decode = frame_.run(token, std::move(job));
  co_return co_await std::move(decode);
}

}  // namespace ploven::audio
