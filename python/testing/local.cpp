// The local providers' hooks: a LlamaCppProvider and a WhisperCppProvider with a chosen thread count, so that tests on tiny
// models run on one thread and benchmarks compare thread counts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "audio/codec/dac.h"
#include "audio/stt/faster_whisper.h"
#include "audio/stt/whispercpp.h"
#include "audio/tts/multitts.h"
#include "audio/tts/spark/spark.h"
#include "audio/tts/spark/tests/support.h"
#include "local/embed/tests/support/stand_in_encoder.h"
#include "local/llamacpp/engine.h"
#include "local/tensorkit_llm/generation.h"
#include "local/tensorkit_llm/tests/support/stand_in_tokenizer.h"
#include "python/audio/audio.h"
#include "python/audio/codec.h"
#include "platform/runtime/native_work.h"
#include "python/bind/asyncio.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/gil.h"
#include "python/providers/llamacpp_values.h"
#include "python/providers/local.h"
#include "python/providers/local_embed.h"
#include "python/providers/tensorkit_embed.h"
#include "python/testing/hook_arguments.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

// llama_cpp_provider(options=None, threads=0)
constexpr Param kParams[] = {{"options", false}, {"threads", false}};
constexpr Signature kSignature("llama_cpp_provider", kParams);

Ref llama_cpp_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<2> a(kSignature, args, nargs, kwnames);
  return llama_cpp_provider_with_threads(a[0], a.u32(1, 0));
}

// whisper_cpp_provider(options=None, threads=0)
constexpr Signature kWhisperSignature("whisper_cpp_provider", kParams);

Ref whisper_cpp_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<2> a(kWhisperSignature, args, nargs, kwnames);
  return whisper_cpp_provider_with_threads(a[0], static_cast<int>(a.u32(1, 0)));
}

// A stand-in for the multi-model speech package: a 440 Hz tone of 0.5 s per character at 24 kHz, mono.
class ToneModel final : public audio::TtsPackageModel {
 public:
  audio::TtsPackageOutput synthesize(const std::string& text, const std::optional<std::string>&,
                                     const std::optional<std::string>&, const rt::CancelToken&) override {
    audio::TtsPackageOutput out;
    out.sample_rate = 24000;
    out.samples.resize(text.size() * 12000);
    for (std::size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = 0.5f * std::sin(6.2831853f * 440.0f * i / 24000.0f);
    return out;
  }
};
class TonePackage final : public audio::TtsPackage {
 public:
  std::shared_ptr<audio::TtsPackageModel> load(audio::TtsModelKind, const std::optional<std::string>&) override {
    return std::make_shared<ToneModel>();
  }
};

// multitts_handle(stand_in=False): a TtsBackendHandle over the multi-model speech adapter with default
// options, on a tone-making stand-in package or on this build's package (none).
constexpr Param kMultiTtsParams[] = {{"stand_in", false}};
constexpr Signature kMultiTtsSignature("multitts_handle", kMultiTtsParams);

Ref multitts_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<1> a(kMultiTtsSignature, args, nargs, kwnames);
  const bool stand_in = a.given(0) && PyObject_IsTrue(a[0]) == 1;
  return tts_backend_handle_over(
      audio::MultiTtsBackend::create({}, stand_in ? std::make_shared<TonePackage>() : nullptr));
}

// tts_provider(options=None): a TtsProvider built from `options` over the tone-making stand-in package.
constexpr Param kTtsProviderParams[] = {{"options", false}};
constexpr Signature kTtsProviderSignature("tts_provider", kTtsProviderParams);

Ref tts_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<1> a(kTtsProviderSignature, args, nargs, kwnames);
  return tts_provider_over(a.given(0) ? a[0] : nullptr, std::make_shared<TonePackage>());
}

// How the probe engine's destruction found the interpreter lock: 0 not destroyed yet, 1 held, 2 released.
std::atomic<int> probe_drop{0};

// A speech backend that only records, when it is destroyed, whether the interpreter lock was held.
class DropProbe final : public audio::TtsBackend {
 public:
  ~DropProbe() override { probe_drop = holds_gil() ? 1 : 2; }
  std::string_view id() const override { return "drop-probe"; }
  std::string_view provider_kind() const override { return "tts"; }
  rt::Task<audio::AudioOutput> synthesize(std::string, audio::TtsOptions) override { co_return audio::AudioOutput{}; }
};

// engine_drop_probe(): a TtsBackendHandle, the only holder of its backend, which records how its
// destruction found the interpreter lock.
Ref engine_drop_probe(PyObject*) {
  probe_drop = 0;
  return tts_backend_handle_over(std::make_shared<DropProbe>());
}

// engine_drop_held_lock(): None while the probe's backend lives, else whether its destructor ran with the
// interpreter lock held.
Ref engine_drop_held_lock(PyObject*) {
  const int state = probe_drop.load();
  return state == 0 ? none() : to_python_bool(state == 1);
}

// A faster-whisper generator that answers every window with the same texts.
class ScriptedWhisperGenerator final : public audio::WhisperGenerator {
 public:
  explicit ScriptedWhisperGenerator(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::vector<std::string> generate(std::span<const float>, const std::optional<std::string>&, bool,
                                    const audio::GenerationOptions&) override {
    return texts_;
  }

 private:
  std::vector<std::string> texts_;
};
class ScriptedWhisperFactory final : public audio::GeneratorFactory {
 public:
  explicit ScriptedWhisperFactory(std::vector<std::string> texts)
      : generator_(std::make_shared<ScriptedWhisperGenerator>(std::move(texts))) {}
  bool available() const override { return true; }
  std::string unavailable_reason() const override { return {}; }
  std::shared_ptr<audio::WhisperGenerator> build(const std::filesystem::path&, const audio::ModelSettings&) override {
    return generator_;
  }

 private:
  std::shared_ptr<audio::WhisperGenerator> generator_;
};

// faster_whisper_handle(model_dir, texts): an SttBackendHandle over a faster-whisper backend whose bundle
// directory is `model_dir` and whose generator answers every 30 s window with `texts` (timestamped
// generator texts such as "<|0.00|> Hello<|1.50|>").
constexpr Param kFasterWhisperParams[] = {{"model_dir"}, {"texts"}};
constexpr Signature kFasterWhisperSignature("faster_whisper_handle", kFasterWhisperParams);

Ref faster_whisper_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<2> a(kFasterWhisperSignature, args, nargs, kwnames);
  audio::FasterWhisperConfig config;
  config.model_dir = a.string(0);
  std::vector<std::string> texts = a.strings(1);
  return stt_backend_handle_over(
      audio::FasterWhisperBackend::create(std::move(config), std::make_shared<ScriptedWhisperFactory>(std::move(texts))));
}

// dac_codec_handle(endpoint, cache_dir, encoder_width=64, decoder_width=1536, revision=None): a
// CodecBackendHandle over a DAC codec whose hub client reaches `endpoint` and keeps its cache in
// `cache_dir`, with the network widths of the checkpoints tests/support/dac_models.py writes.
constexpr Param kDacParams[] = {{"endpoint"}, {"cache_dir"}, {"encoder_width", false}, {"decoder_width", false},
                                {"revision", false}};
constexpr Signature kDacSignature("dac_codec_handle", kDacParams);

Ref dac_codec_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<5> a(kDacSignature, args, nargs, kwnames);
  audio::DacCodecSettings settings;
  model_cache::hub::HubConfig hub;
  hub.endpoint = a.string(0);
  hub.retry.max_retries = 0;
  settings.hub = hub;
  settings.cache_dir = a.string(1);
  if (a.given(2)) settings.encoder_width = a.u32(2);
  if (a.given(3)) settings.decoder_width = a.u32(3);
  if (auto revision = a.optional_string(4)) settings.revision = std::move(*revision);
  return codec_backend_handle_over(std::make_shared<audio::DacCodec>(std::move(settings)));
}

// rvc_model(endpoint, cache_dir, voice_dir=None): VcModel.rvc whose hub client fetches the shared models
// from `endpoint` into its cache at `cache_dir`.
constexpr Param kRvcParams[] = {{"endpoint"}, {"cache_dir"}, {"voice_dir", false}};
constexpr Signature kRvcSignature("rvc_model", kRvcParams);

Ref rvc_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<3> a(kRvcSignature, args, nargs, kwnames);
  model_cache::hub::HubConfig hub;
  hub.endpoint = a.string(0);
  hub.cache_dir = a.string(1);
  hub.retry.max_retries = 0;
  return rvc_model_from(a[2], nullptr, std::move(hub));
}

// llama_cpp_chunk_stream(items): a LlamaCppInferenceChunkStream over a backend stream that yields the
// items in order and ends: a LlamaCppInferenceChunk is a chunk, a str the failure with that text.
constexpr Param kStreamParams[] = {{"items"}};
constexpr Signature kStreamSignature("llama_cpp_chunk_stream", kStreamParams);

Ref llama_cpp_chunk_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<1> a(kStreamSignature, args, nargs, kwnames);
  Ref items = checked(PySequence_Fast(a[0], "items must be a sequence"));
  // Room for every item: they are all queued before anybody reads.
  const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()));
  auto [sender, receiver] = local::llamacpp::chunk_channel(std::max<std::size_t>(count, 1));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (PyUnicode_Check(item)) {
      sender.try_send(local::llamacpp::LlamaCppError::inference(extract_string(item, a.where(0))));
    } else {
      auto& chunk = expect_instance<local::llamacpp::InferenceChunk>(item, llama_cpp_inference_chunk_type.get(),
                                                                     a.where(0));
      sender.try_send(*chunk.value);
    }
  }
  return llama_cpp_chunk_stream_into_py(std::move(receiver));
}

constexpr Signature kOmniStreamSignature("inference_chunk_stream", kStreamParams);

Ref inference_chunk_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<1> a(kOmniStreamSignature, args, nargs, kwnames);
  return inference_chunk_stream_from_items(a[0]);
}

/// The tokenizer of the embedding hooks: the embedding tests' stand-in ("[CLS] words [SEP]" with each
/// word's id taken from its bytes, below 1000, the vocabulary of the test BERT); with `pad_to`, padded
/// with mask 0 to that length. The text "<fail>" fails the batch.
local::embed::TextEncoderLoader word_hash_loader(std::size_t pad_to) {
  return [pad_to](const std::filesystem::path& path) -> local::embed::TextEncoderPtr {
    if (!std::filesystem::exists(path)) throw std::runtime_error("no tokenizer.json at " + path.string());
    return std::make_shared<ploven::local::embed::testing::StandInEncoder>(pad_to, 1000,
                                                                           "the test tokenizer refuses this text");
  };
}

// onnx_embed_model(options=None, pad_to=0, threads=1) / onnx_interp_model(...): the model classes over
// the word-hash tokenizer.
constexpr Param kEmbedParams[] = {{"options", false}, {"pad_to", false}, {"threads", false}};
constexpr Signature kOrtSignature("onnx_embed_model", kEmbedParams);
constexpr Signature kInterpSignature("onnx_interp_model", kEmbedParams);

struct OrtModelArguments {
  PyObject* options;
  unsigned pad_to;
  unsigned threads;
};

OrtModelArguments ort_model_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  const HookArguments<3> a(signature, args, nargs, kwnames);
  return {a[0], a.u32(1, 0), a.u32(2, 1)};
}

Ref onnx_embed_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const OrtModelArguments a = ort_model_arguments(kOrtSignature, args, nargs, kwnames);
  return onnx_embed_model_with_encoder(a.options, word_hash_loader(a.pad_to), a.threads);
}

Ref onnx_interp_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const OrtModelArguments a = ort_model_arguments(kInterpSignature, args, nargs, kwnames);
  return onnx_interp_model_with_encoder(a.options, word_hash_loader(a.pad_to), a.threads);
}

// tensorkit_embed_model(options=None, endpoint, cache_dir, threads=0): a TensorkitEmbedModel whose hub
// client reaches `endpoint` (a local stand-in of the hub) and keeps its files under `cache_dir`.
constexpr Param kTensorkitEmbedParams[] = {{"options"}, {"endpoint"}, {"cache_dir"}, {"threads", false}};
constexpr Signature kTensorkitEmbedSignature("tensorkit_embed_model", kTensorkitEmbedParams);

Ref tensorkit_embed_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<4> a(kTensorkitEmbedSignature, args, nargs, kwnames);
  local::bert::TensorkitEmbedSettings settings;
  model_cache::hub::HubConfig config;
  config.endpoint = a.string(1);
  config.cache_dir = a.string(2);
  settings.hub = std::move(config);
  settings.threads = a.u32(3, 0);
  return tensorkit_embed_model_with_settings(a[0], std::move(settings));
}

// use_stand_in_tokenizer(): the tensor engine reads tokenizer.json files with the byte-per-token
// stand-in of its C++ tests, for models written by tests/support/tensorkit_models.py.
Ref use_stand_in_tokenizer(PyObject*) {
  local::tensorkit_llm::testing::use_stand_in_tokenizer();
  return none();
}

// spark_tts_handle(model_dir, max_new_tokens=3000): a TtsBackendHandle over a Spark backend on the tiny
// bundle tests/support/spark_bundle.py wrote at `model_dir` (its codec's widths), whose generations stop
// after `max_new_tokens` new ids.
constexpr Param kSparkTtsParams[] = {{"model_dir"}, {"max_new_tokens", false}};
constexpr Signature kSparkTtsSignature("spark_tts_handle", kSparkTtsParams);

Ref spark_tts_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kSparkTtsSignature, args, nargs, kwnames);
  audio::spark::SparkTtsConfig config;
  config.model_id = "tiny";
  config.model_dir = extract_string(bound[0], {"spark_tts_handle", "model_dir"});
  audio::spark::SparkBuildSettings settings;
  settings.codec = audio::spark::testing::tiny_codec();
  if (bound[1] != nullptr) {
    settings.generation.max_new_tokens = extract_u32(bound[1], {"spark_tts_handle", "max_new_tokens"});
  }
  return tts_backend_handle_over(std::make_shared<audio::spark::SparkTtsBackend>(std::move(config), nullptr, settings));
}

// Forward passes every Spark generation of the process has checked for.
Ref spark_generation_steps(PyObject*) {
  return Ref::steal(PyLong_FromUnsignedLongLong(audio::spark::generation_steps()));
}

// spark_decode_seconds(path, frames, repeat, pause_ms=0): the best wall and process CPU times of `repeat` BiCodec
// decodings (after one warm-up) of the semantic ids 0..frames-1 with the global ids 0..31, the codec loaded from
// `path` with its published widths; each timed decoding follows a pause of `pause_ms` ms, as a service's request
// after an idle spell does. For the benchmark; blocks the caller.
constexpr Param kSparkDecodeParams[] = {{"path"}, {"frames"}, {"repeat"}, {"pause_ms", false}};
constexpr Signature kSparkDecodeSignature("spark_decode_seconds", kSparkDecodeParams);

Ref spark_decode_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<4> a(kSparkDecodeSignature, args, nargs, kwnames);
  const std::string path = a.string(0);
  const unsigned frames = a.u32(1);
  const unsigned repeat = a.u32(2);
  const std::chrono::milliseconds pause(a.u32(3, 0));
  std::vector<std::uint32_t> semantic(frames);
  std::vector<std::uint32_t> global(32);
  for (unsigned i = 0; i < frames; ++i) semantic[i] = i;
  for (unsigned i = 0; i < 32; ++i) global[i] = i;
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double best = 0;
  double best_cpu = 0;
  try {
    // On the blocking pool, whose threads run as the backend's decode does.
    py::block_on([&]() -> rt::Task<void> {
      auto decoding = rt::spawn_blocking([&] {
        const auto codec = audio::spark::bicodec_factory().load(path, audio::spark::BiCodecConfig::builtin());
        for (unsigned i = 0; i <= repeat; ++i) {
          if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
          const auto start = std::chrono::steady_clock::now();
          const double cpu_start = cpu_now();
          (void)audio::spark::decode_speech(*codec, semantic, global);
          const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const double cpu = cpu_now() - cpu_start;
          if (i == 1 || (i > 1 && took < best)) best = took;
          if (i == 1 || (i > 1 && cpu < best_cpu)) best_cpu = cpu;
        }
      });
      co_await decoding;
    }());
  } catch (const std::exception& error) {
    set_error_text(PyExc_RuntimeError, error_message(error));
    throw_python_error();
  }
  Ref wall = checked(PyFloat_FromDouble(best));
  Ref cpu = checked(PyFloat_FromDouble(best_cpu));
  return checked(PyTuple_Pack(2, wall.get(), cpu.get()));
}

// How many native jobs (loads, generations, transcriptions, syntheses) run in the process.
Ref native_jobs_running(PyObject*) {
  return Ref::steal(PyLong_FromSize_t(rt::NativeJobs::process().running()));
}

// (jobs, jobs that made step checks, most checks after the cancellation) over the native jobs of the
// process that ended with their token cancelled.
Ref native_cancelled_steps(PyObject*) {
  const rt::NativeJobs::CancelledSteps record = rt::NativeJobs::process().cancelled_steps();
  return Ref::steal(Py_BuildValue("(KKK)", static_cast<unsigned long long>(record.jobs),
                                  static_cast<unsigned long long>(record.stepping_jobs),
                                  static_cast<unsigned long long>(record.most_after_cancel)));
}

// The step checks the running native jobs have made so far.
Ref native_running_steps(PyObject*) {
  return Ref::steal(PyLong_FromUnsignedLongLong(rt::NativeJobs::process().running_steps()));
}

// How many decoding states whisper.cpp runs have made.
Ref whisper_states_made(PyObject*) { return Ref::steal(PyLong_FromUnsignedLongLong(audio::whispercpp::states_made())); }

// How many native jobs the process has admitted.
Ref native_jobs_admitted(PyObject*) {
  return Ref::steal(PyLong_FromUnsignedLongLong(rt::NativeJobs::process().admitted()));
}

// (tokens decoded, decodes aborted, contexts opened, their positions, contexts grown) over every
// llama.cpp generation of the process.
Ref llama_cpp_counters(PyObject*) {
  const local::llamacpp::GenerationCounters counters = local::llamacpp::generation_counters();
  return Ref::steal(Py_BuildValue("(KKKKK)", static_cast<unsigned long long>(counters.decoded_tokens),
                                  static_cast<unsigned long long>(counters.aborted_decodes),
                                  static_cast<unsigned long long>(counters.contexts_opened),
                                  static_cast<unsigned long long>(counters.context_positions),
                                  static_cast<unsigned long long>(counters.contexts_grown)));
}

// Forward passes of every tensor-engine generation of the process.
Ref tensorkit_llm_forward_passes(PyObject*) {
  return Ref::steal(PyLong_FromUnsignedLongLong(local::tensorkit_llm::forward_passes()));
}

// llama_cpp_cancel_after_chunks(path, chunks): on the GGUF model at `path` (one thread), a streamed
// generation without a token budget whose token is cancelled when its `chunks`-th chunk arrives: (chunks
// received, whether it ended cancelled, tokens decoded after the cancel, decodes aborted after it).
constexpr Param kCancelParams[] = {{"path"}, {"chunks"}};
constexpr Signature kCancelSignature("llama_cpp_cancel_after_chunks", kCancelParams);

Ref llama_cpp_cancel_after_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const HookArguments<2> a(kCancelSignature, args, nargs, kwnames);
  local::llamacpp::EngineSettings settings;
  settings.path = a.string(0);
  settings.model_name = "test";
  settings.threads = 1;
  const std::uint32_t chunks = a.u32(1);
  std::uint32_t received = 0;
  bool cancelled = false;
  local::llamacpp::GenerationCounters at_cancel;
  local::llamacpp::GenerationCounters after;
  {
    const GilRelease unlocked;
    const local::llamacpp::EnginePtr engine = local::llamacpp::load_engine(settings);
    const rt::CancelToken cancel;
    local::llamacpp::GenerationSink sink{[&](local::llamacpp::InferenceChunk) {
                                    if (++received == chunks) {
                                      at_cancel = local::llamacpp::generation_counters();
                                      cancel.cancel();
                                    }
                                    return true;
                                  },
                                  cancel};
    try {
      local::llamacpp::generate(engine, {{local::llamacpp::ChatRole::User, "Say something"}}, {}, {}, sink);
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
    after = local::llamacpp::generation_counters();
  }
  return Ref::steal(Py_BuildValue("(IOKK)", received, cancelled ? Py_True : Py_False,
                                  static_cast<unsigned long long>(after.decoded_tokens - at_cancel.decoded_tokens),
                                  static_cast<unsigned long long>(after.aborted_decodes - at_cancel.aborted_decodes)));
}

// The hooks that make engine objects over stand-ins or with chosen settings.
std::vector<PyMethodDef> engine_hooks() {
  return {method<llama_cpp_provider>("llama_cpp_provider",
                                     "llama_cpp_provider(options=None, threads=0)\n--\n\n"
                                     "A LlamaCppProvider whose generations use ``threads`` threads."),
          method<whisper_cpp_provider>("whisper_cpp_provider",
                                       "whisper_cpp_provider(options=None, threads=0)\n--\n\n"
                                       "A WhisperCppProvider whose transcriptions use ``threads`` threads."),
          method<spark_tts_handle>("spark_tts_handle",
                                   "spark_tts_handle(model_dir, max_new_tokens=3000)\n--\n\n"
                                   "A TtsBackendHandle over Spark on the tiny bundle at ``model_dir``."),
          noargs_method<spark_generation_steps>(
              "spark_generation_steps",
              "spark_generation_steps()\n--\n\nForward passes checked for by Spark's generations."),
          method<spark_decode_seconds>("spark_decode_seconds",
                                       "spark_decode_seconds(path, frames, repeat, pause_ms=0)\n--\n\n"
                                       "The best (wall, CPU) seconds of ``repeat`` BiCodec decodings of ``frames`` frames,\n"
                                       "each after a pause of ``pause_ms`` ms."),
          method<multitts_handle>("multitts_handle",
                                  "multitts_handle(stand_in=False)\n--\n\n"
                                  "A TtsBackendHandle over the multi-model speech adapter (a tone-making stand-in\n"
                                  "package when ``stand_in``)."),
          method<tts_provider>("tts_provider",
                               "tts_provider(options=None)\n--\n\n"
                               "A TtsProvider over a tone-making stand-in speech package."),
          method<faster_whisper_handle>("faster_whisper_handle",
                                        "faster_whisper_handle(model_dir, texts)\n--\n\n"
                                        "An SttBackendHandle over faster-whisper with a generator that answers\n"
                                        "every window with ``texts``."),
          method<dac_codec_handle>("dac_codec_handle",
                                   "dac_codec_handle(endpoint, cache_dir, encoder_width=64, decoder_width=1536, "
                                   "revision=None)\n--\n\n"
                                   "A CodecBackendHandle over a DAC codec fetched from the hub at ``endpoint``."),
          method<rvc_model>("rvc_model",
                            "rvc_model(endpoint, cache_dir, voice_dir=None)\n--\n\n"
                            "VcModel.rvc fetching its shared models from the hub at ``endpoint``."),
          method<llama_cpp_chunk_stream>("llama_cpp_chunk_stream",
                                         "llama_cpp_chunk_stream(items)\n--\n\n"
                                         "A LlamaCppInferenceChunkStream that yields ``items`` and ends."),
          method<inference_chunk_stream>("inference_chunk_stream",
                                         "inference_chunk_stream(items)\n--\n\n"
                                         "An InferenceChunkStream that yields ``items`` and ends."),
          method<onnx_embed_model>("onnx_embed_model",
                                   "onnx_embed_model(options=None, pad_to=0, threads=1)\n--\n\n"
                                   "An OnnxEmbedModel over the word-hash test tokenizer."),
          method<onnx_interp_model>("onnx_interp_model",
                                    "onnx_interp_model(options=None, pad_to=0, threads=1)\n--\n\n"
                                    "An OnnxInterpEmbedModel over the word-hash test tokenizer."),
          method<tensorkit_embed_model>("tensorkit_embed_model",
                                        "tensorkit_embed_model(options, endpoint, cache_dir, threads=0)\n--\n\n"
                                        "A TensorkitEmbedModel loaded through the hub at ``endpoint``.")};
}

// The hooks that read the native jobs' and the engines' counters, and the probes of engine drops.
std::vector<PyMethodDef> counter_hooks() {
  return {noargs_method<native_jobs_running>("native_jobs_running",
                                             "native_jobs_running()\n--\n\nHow many native jobs run in the process."),
          noargs_method<native_running_steps>(
              "native_running_steps",
              "native_running_steps()\n--\n\nThe step checks the running native jobs have made so far."),
          noargs_method<whisper_states_made>(
              "whisper_states_made", "whisper_states_made()\n--\n\nHow many decoding states whisper.cpp runs have made."),
          noargs_method<native_jobs_admitted>("native_jobs_admitted",
                                              "native_jobs_admitted()\n--\n\nHow many native jobs the process has admitted."),
          noargs_method<native_cancelled_steps>(
              "native_cancelled_steps",
              "native_cancelled_steps()\n--\n\n"
              "(jobs, stepping jobs, most step checks after the cancellation) of the cancelled native jobs."),
          noargs_method<llama_cpp_counters>("llama_cpp_counters",
                                            "llama_cpp_counters()\n--\n\n(tokens decoded, decodes aborted, contexts opened, their\n"
                                            "positions, contexts grown) of llama.cpp."),
          noargs_method<tensorkit_llm_forward_passes>(
              "tensorkit_llm_forward_passes",
              "tensorkit_llm_forward_passes()\n--\n\nForward passes of the tensor engine's generations."),
          method<llama_cpp_cancel_after_chunks>(
              "llama_cpp_cancel_after_chunks",
              "llama_cpp_cancel_after_chunks(path, chunks)\n--\n\n"
              "(chunks, cancelled, decoded after the cancel, aborted after it) of a generation cancelled at a chunk."),
          noargs_method<engine_drop_probe>("engine_drop_probe",
                                           "engine_drop_probe()\n--\n\n"
                                           "A TtsBackendHandle whose backend records how its destruction found the lock."),
          noargs_method<engine_drop_held_lock>("engine_drop_held_lock",
                                               "engine_drop_held_lock()\n--\n\n"
                                               "None while the probe's backend lives, else whether it went with the lock held."),
          noargs_method<use_stand_in_tokenizer>("use_stand_in_tokenizer",
                                                "use_stand_in_tokenizer()\n--\n\n"
                                                "Reads tokenizer.json files with the byte-per-token stand-in tokenizer.")};
}

}  // namespace

std::vector<PyMethodDef> local_testing_functions() {
  std::vector<PyMethodDef> functions = engine_hooks();
  for (const PyMethodDef& definition : counter_hooks()) functions.push_back(definition);
  return functions;
}

}  // namespace ploven::py
