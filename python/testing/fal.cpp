// Test hooks of the fal provider: a copy that polls quickly and sends its direct-run calls to a local
// server (the provider's own options reach only the queue's base URL).

#include <chrono>

#include "llm/providers/fal/fal_provider.h"
#include "python/bind/fastcall_args.h"
#include "python/providers/fal.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

constexpr Param kParams[] = {{"provider"}, {"poll_interval"}, {"run_base_url"}};
constexpr Signature kSignature("fal_for_mock", kParams);

Ref fal_for_mock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kSignature, args, nargs, kwnames);
  auto& instance = expect_instance<llm::providers::FalProvider>(bound[0], fal_provider_type.get(), {nullptr, "provider"});
  const double seconds = extract_f64(bound[1], {nullptr, "poll_interval"});
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  auto copy = instance.value->with_poll_interval(interval)->with_run_base_url(extract_string(bound[2], {nullptr, "run_base_url"}));
  return wrap(fal_provider_type.get(), std::move(copy));
}

}  // namespace

std::vector<PyMethodDef> fal_testing_functions() {
  return {method<fal_for_mock>("fal_for_mock", "fal_for_mock($module, provider, poll_interval, run_base_url)\n--\n\n")};
}

}  // namespace ploven::py
