// The local providers' hooks: a LlamaCppProvider with a chosen thread count, so that tests on tiny
// models run on one thread and benchmarks compare thread counts.

#include "python/bind/args.h"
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

}  // namespace

std::vector<PyMethodDef> local_testing_functions() {
  return {method<llama_cpp_provider>("llama_cpp_provider",
                                     "llama_cpp_provider(options=None, threads=0)\n--\n\n"
                                     "A LlamaCppProvider whose generations use ``threads`` threads.")};
}

}  // namespace ploven::py
