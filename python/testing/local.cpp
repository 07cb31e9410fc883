// The local providers' hooks: a LlamaCppProvider and a WhisperCppProvider with a chosen thread count, so that tests on tiny
// models run on one thread and benchmarks compare thread counts.

#include <cmath>

#include "audio/tts/multitts.h"
#include "python/audio/audio.h"
#include "python/bind/fastcall_args.h"
#include "python/providers/llamacpp_values.h"
#include "python/providers/local.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

// llama_cpp_provider(options=None, threads=0)
constexpr Param kParams[] = {{"options", false}, {"threads", false}};
constexpr Signature kSignature("llama_cpp_provider", kParams);

Ref llama_cpp_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kSignature, args, nargs, kwnames);
  const unsigned threads = bound[1] != nullptr ? extract_u32(bound[1], {"llama_cpp_provider", "threads"}) : 0;
  return llama_cpp_provider_with_threads(bound[0], threads);
}

// whisper_cpp_provider(options=None, threads=0)
constexpr Signature kWhisperSignature("whisper_cpp_provider", kParams);

Ref whisper_cpp_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kWhisperSignature, args, nargs, kwnames);
  const unsigned threads = bound[1] != nullptr ? extract_u32(bound[1], {"whisper_cpp_provider", "threads"}) : 0;
  return whisper_cpp_provider_with_threads(bound[0], static_cast<int>(threads));
}

// A stand-in for the multi-model speech package: a 440 Hz tone of 0.5 s per character at 24 kHz, mono.
class ToneModel final : public audio::TtsPackageModel {
 public:
  audio::TtsPackageOutput synthesize(const std::string& text, const std::optional<std::string>&,
                                     const std::optional<std::string>&) override {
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
  auto bound = bind<1>(kMultiTtsSignature, args, nargs, kwnames);
  const bool stand_in = bound[0] != nullptr && PyObject_IsTrue(bound[0]) == 1;
  return tts_backend_handle_over(
      audio::MultiTtsBackend::create({}, stand_in ? std::make_shared<TonePackage>() : nullptr));
}

// llama_cpp_chunk_stream(items): a LlamaCppInferenceChunkStream over a backend stream that yields the
// items in order and ends: a LlamaCppInferenceChunk is a chunk, a str the failure with that text.
constexpr Param kStreamParams[] = {{"items"}};
constexpr Signature kStreamSignature("llama_cpp_chunk_stream", kStreamParams);

Ref llama_cpp_chunk_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kStreamSignature, args, nargs, kwnames);
  auto [sender, receiver] = llamacpp::chunk_channel(1024);
  Ref items = checked(PySequence_Fast(bound[0], "items must be a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (PyUnicode_Check(item)) {
      sender.send_now(llamacpp::LlamaCppError::inference(extract_string(item, {"llama_cpp_chunk_stream", "items"})));
    } else {
      auto& chunk = expect_instance<llamacpp::InferenceChunk>(item, llama_cpp_inference_chunk_type.get(),
                                                              {"llama_cpp_chunk_stream", "items"});
      sender.send_now(*chunk.value);
    }
  }
  return llama_cpp_chunk_stream_into_py(std::move(receiver));
}

constexpr Signature kOmniStreamSignature("inference_chunk_stream", kStreamParams);

Ref inference_chunk_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kOmniStreamSignature, args, nargs, kwnames);
  return inference_chunk_stream_from_items(bound[0]);
}

}  // namespace

std::vector<PyMethodDef> local_testing_functions() {
  return {method<llama_cpp_provider>("llama_cpp_provider",
                                     "llama_cpp_provider(options=None, threads=0)\n--\n\n"
                                     "A LlamaCppProvider whose generations use ``threads`` threads."),
          method<whisper_cpp_provider>("whisper_cpp_provider",
                                       "whisper_cpp_provider(options=None, threads=0)\n--\n\n"
                                       "A WhisperCppProvider whose transcriptions use ``threads`` threads."),
          method<multitts_handle>("multitts_handle",
                                  "multitts_handle(stand_in=False)\n--\n\n"
                                  "A TtsBackendHandle over the multi-model speech adapter (a tone-making stand-in\n"
                                  "package when ``stand_in``)."),
          method<llama_cpp_chunk_stream>("llama_cpp_chunk_stream",
                                         "llama_cpp_chunk_stream(items)\n--\n\n"
                                         "A LlamaCppInferenceChunkStream that yields ``items`` and ends."),
          method<inference_chunk_stream>("inference_chunk_stream",
                                         "inference_chunk_stream(items)\n--\n\n"
                                         "An InferenceChunkStream that yields ``items`` and ends.")};
}

}  // namespace ploven::py
