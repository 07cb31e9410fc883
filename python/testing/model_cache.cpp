// The model cache's hooks: a ModelCache whose downloads reach a local mock hub.

#include "model-cache/hub/hub.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/class.h"
#include "python/model_cache/cache.h"
#include "python/prompts/prompt_values.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

// model_cache_with_hub(path, endpoint, hub_dir, token=None, chunk_size=None, max_parallel=None,
// retries=None): a ModelCache rooted at `path` whose hub client uses `endpoint` and keeps its own cache
// in `hub_dir`; retries wait no time.
constexpr Param kParams[] = {{"path"},          {"endpoint"},         {"hub_dir"}, {"token", false},
                             {"chunk_size", false}, {"max_parallel", false}, {"retries", false}};
constexpr Signature kSignature("model_cache_with_hub", kParams);

Ref model_cache_with_hub(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<7>(kSignature, args, nargs, kwnames);
  const char* f = "model_cache_with_hub";
  model_cache::hub::HubConfig config;
  config.endpoint = extract_string(bound[1], {f, "endpoint"});
  config.cache_dir = extract_path(bound[2], {f, "hub_dir"});
  config.token = extract_optional(bound[3], [&](PyObject* v) { return extract_string(v, {f, "token"}); });
  if (auto size = extract_optional(bound[4], [&](PyObject* v) { return extract_u64(v, {f, "chunk_size"}); })) {
    config.chunk_size = *size;
  }
  if (auto parallel = extract_optional(bound[5], [&](PyObject* v) { return extract_u64(v, {f, "max_parallel"}); })) {
    config.max_parallel = *parallel;
  }
  config.retry = {3, 0, 0, false, false};
  if (auto retries = extract_optional(bound[6], [&](PyObject* v) { return extract_u32(v, {f, "retries"}); })) {
    config.retry.max_retries = *retries;
  }
  return wrap_model_cache(
      PyModelCache{model_cache::ModelCache::with_dir(extract_path(bound[0], {f, "path"})), std::move(config)});
}

}  // namespace

std::vector<PyMethodDef> model_cache_testing_functions() {
  return {method<model_cache_with_hub>("model_cache_with_hub",
                                       "model_cache_with_hub(path, endpoint, hub_dir, token=None, chunk_size=None, "
                                       "max_parallel=None, retries=None)\n--\n\n"
                                       "A ModelCache whose downloads reach the hub at `endpoint`.")};
}

}  // namespace ploven::py
