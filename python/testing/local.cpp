// The local providers' hooks: a LlamaCppProvider with a chosen thread count, so that tests on tiny
// models run on one thread and benchmarks compare thread counts.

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
          method<llama_cpp_chunk_stream>("llama_cpp_chunk_stream",
                                         "llama_cpp_chunk_stream(items)\n--\n\n"
                                         "A LlamaCppInferenceChunkStream that yields ``items`` and ends."),
          method<inference_chunk_stream>("inference_chunk_stream",
                                         "inference_chunk_stream(items)\n--\n\n"
                                         "An InferenceChunkStream that yields ``items`` and ends.")};
}

}  // namespace ploven::py
