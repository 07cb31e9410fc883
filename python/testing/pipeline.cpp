// Test hooks of the pipeline API: a step reports model usage the way a provider call would, so that
// pipelines' usage and cost totals can be checked before the model layer exists.

#include <memory>

#include "engine/events/usage.h"
#include "python/testing/hooks.h"
#include "python/workflow/context.h"

namespace ploven::py {

namespace {

// report_usage(ctx, prompt_tokens, completion_tokens, cost_usd=None)
constexpr Param kParams[] = {{"ctx"}, {"prompt_tokens"}, {"completion_tokens"}, {"cost_usd", false}};
constexpr Signature kSignature("report_usage", kParams);

Ref report_usage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<4> bound = bind<4>(kSignature, args, nargs, kwnames);
  if (!PyObject_TypeCheck(bound[0], context_type().get())) throw_wrong_type({"report_usage", "ctx"}, "Context", bound[0]);
  engine::TokenUsage usage;
  usage.prompt_tokens = static_cast<std::uint32_t>(extract_u64(bound[1], {"report_usage", "prompt_tokens"}));
  usage.completion_tokens = static_cast<std::uint32_t>(extract_u64(bound[2], {"report_usage", "completion_tokens"}));
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  std::optional<double> cost;
  if (bound[3] != nullptr && bound[3] != Py_None) cost = extract_f64(bound[3], {"report_usage", "cost_usd"});
  context_handle(bound[0]).write_event_to_stream(std::make_shared<const engine::UsageEvent>(usage, cost));
  return none();
}

}  // namespace

std::vector<PyMethodDef> pipeline_testing_functions() {
  return {method<report_usage>("report_usage",
                               "report_usage($module, ctx, prompt_tokens, completion_tokens, cost_usd=None)\n--\n\n"
                               "Publish a UsageEvent on the step's run, as a model call would.")};
}

}  // namespace ploven::py
