// `BatchConfig` and `BatchResult`, the values of batch completion.

#include "python/batch/batch.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::batch::BatchOutcome;

// ---- BatchConfig ----

Ref batch_config_unlimited(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The signature has no parameters and `bind` is called just for its check: an unexpected
  // argument raises, and the empty result is dropped.
  static constexpr Signature signature("unlimited", {});
  bind<0>(signature, args, nargs, kwnames);
  // A default-built value has concurrency 0, which stands for unlimited, so this equals
  // `BatchConfig()` and `BatchConfig(concurrency=0)`.
  return PyConv<BatchConfigValue>::to_py(BatchConfigValue{});
}

const RecordClass<BatchConfigValue>& batch_config_class() {
  using C = BatchConfigValue;
  // The default is written twice: as the text `"0"` for the field below and as the initializer of
  // `BatchConfigValue::concurrency`. The two have to stay equal, or the documented default and the
  // value made by `unlimited()` would differ.
  static const RecordClass<C> c{
      .name = "BatchConfig",
      .value_name = "value",
      .doc = "Configuration for a batch completion run.\n\n"
             "Args:\n"
             "    concurrency: Maximum number of concurrent requests. ``0`` (the default)\n"
             "        means unlimited.\n\n"
             "Example:\n"
             "```python\n"
             ">>> result = await complete_batch(model, conversations, config=BatchConfig(concurrency=8))\n"
             "```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::concurrency>("concurrency", "Maximum number of concurrent requests. ``0`` means unlimited.")
                     .or_default("0")},
      .repr = {repr_of<&C::concurrency>("concurrency")},
      .methods = {static_method<batch_config_unlimited>(
          "unlimited", "unlimited()\n--\n\nBuild a config with unlimited concurrency.")},
      .stub = {stub::method("unlimited", {}, stub::own("BatchConfig"))},
  };
  return c;
}

// ---- BatchResult ----

std::size_t success_count(const BatchOutcome& outcome) {
  // An entry counts as a success when its variant holds a ModelResponse. Nothing is cached, so
  // each call walks all the results.
  std::size_t count = 0;
  for (const auto& result : outcome.results) count += std::holds_alternative<llm::ModelResponse>(result) ? 1 : 0;
  return count;
}

Ref result_responses(const BatchOutcome& outcome) {
  // The list is created at full length with empty slots, and each index is then filled once. It
  // must not reach Python code before the loop is done.
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(outcome.results.size())));
  for (std::size_t i = 0; i < outcome.results.size(); ++i) {
    const auto* response = std::get_if<llm::ModelResponse>(&outcome.results[i]);
    // A failed request leaves None at its index and is not skipped, which keeps this list aligned
    // with the requests and with `errors`. For a success followed by a failure, `responses` is
    // `[response, None]` and `errors` is `[None, text]`.
    Ref item = response ? PyConv<llm::ModelResponse>::to_py(*response) : none();
    // `PyList_SET_ITEM` takes over the reference, hence `release()`; keeping it in `item` as well
    // would free the object twice. If a conversion throws midway, dropping the list is fine with
    // slots still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref result_errors(const BatchOutcome& outcome) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(outcome.results.size())));
  for (std::size_t i = 0; i < outcome.results.size(); ++i) {
    // The mirror image of `result_responses`: here the error alternative is picked out and
    // successes become None. Only the message text is passed on, not an exception object.
    const auto* error = std::get_if<ServiceError>(&outcome.results[i]);
    Ref item = error ? to_python(std::string_view(error->what())) : none();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref result_total_usage(const BatchOutcome& outcome) {
  // An outcome without a usage total gives None, which differs from a total of zero tokens.
  // `total_cost` works the same way.
  return PyConv<std::optional<llm::TokenUsage>>::to_py(outcome.total_usage);
}
Ref result_total_cost(const BatchOutcome& outcome) { return PyConv<std::optional<double>>::to_py(outcome.total_cost); }
Ref result_success_count(const BatchOutcome& outcome) {
  return PyConv<std::uint64_t>::to_py(success_count(outcome));
}
Ref result_failure_count(const BatchOutcome& outcome) {
  // The subtraction is unsigned but can't wrap, since `success_count` is at most the number of
  // results. Success and failure counts therefore add up to `len(result)`.
  return PyConv<std::uint64_t>::to_py(outcome.results.size() - success_count(outcome));
}

std::string batch_result_repr(const BatchOutcome& outcome) {
  // Counted once and used for both numbers. Three results with two responses print as `total=3,
  // succeeded=2, failed=1`, followed by the cost.
  const std::size_t succeeded = success_count(outcome);
  std::string out = "BatchResult(total=" + std::to_string(outcome.results.size()) +
                    ", succeeded=" + std::to_string(succeeded) +
                    ", failed=" + std::to_string(outcome.results.size() - succeeded) + ", cost=";
  append_repr(out, outcome.total_cost);
  out += ')';
  return out;
}

const RecordClass<BatchOutcome>& batch_result_class() {
  using namespace stub;
  // The fields are functions over the stored outcome and not member pointers, so `responses` and
  // `errors` are built anew on each read. Code that indexes them in a loop should keep the list in
  // a variable.
  static const RecordClass<BatchOutcome> c{
      .name = "BatchResult",
      .doc = "Result of a batch completion run.\n\n"
             "Each input request maps to a positional entry in ``responses`` and\n"
             "``errors``. A successful request has a ``ModelResponse`` in\n"
             "``responses`` and ``None`` in ``errors``; a failed request has ``None``\n"
             "in ``responses`` and an error string in ``errors``.\n\n"
             "Example:\n"
             "```python\n"
             ">>> result = await complete_batch(model, [[ChatMessage.user(\"Hi\")]])\n"
             ">>> for response, error in zip(result.responses, result.errors):\n"
             "...     print(response.content if response else error)\n"
             "```",
      .fields = {computed<BatchOutcome>("responses", &result_responses, list(optional(own("ModelResponse"))),
                                        "Per-request responses. ``None`` for requests that failed."),
                 computed<BatchOutcome>("errors", &result_errors, list(optional(str())),
                                        "Per-request error messages. ``None`` for requests that succeeded."),
                 computed<BatchOutcome>("total_usage", &result_total_usage, optional(own("TokenUsage")),
                                        "Aggregated token usage across all successful responses."),
                 computed<BatchOutcome>("total_cost", &result_total_cost, optional(floating()),
                                        "Aggregated cost across all successful responses."),
                 computed<BatchOutcome>("success_count", &result_success_count, integer(),
                                        "Number of requests that succeeded."),
                 computed<BatchOutcome>("failure_count", &result_failure_count, integer(),
                                        "Number of requests that failed.")},
      .repr_text = &batch_result_repr,
  };
  return c;
}

// Installed directly as a C slot, without a wrapper such as `unary_entry`, so no C++ exception may
// leave it. The length counts failed requests too.
Py_ssize_t batch_result_len(PyObject* self) {
  return static_cast<Py_ssize_t>(value_of<BatchOutcome>(self).results.size());
}

const ClassSpec& batch_result_spec() {
  static const ClassSpec spec = [] {
    // The record spec has no length support of its own, so this takes a copy and adds the slot and
    // its typing entry together. The slot makes `len()` work, and the entry tells type checkers
    // about it.
    ClassSpec s = record_class_spec<BatchOutcome, batch_result_class>();
    s.slots.push_back({Py_sq_length, reinterpret_cast<void*>(&batch_result_len)});
    s.stub.push_back(stub::method("__len__", {}, stub::integer()));
    return s;
  }();
  return spec;
}

}  // namespace

// BatchConfig needs no extra slots, so its record spec is used as it is, while BatchResult goes
// through `batch_result_spec` to gain its length.
TypeSlot batch_config_type(&record_class_spec<BatchConfigValue, batch_config_class>);
TypeSlot batch_result_type(&batch_result_spec);

Ref batch_result_into_py(llm::batch::BatchOutcome outcome) {
  // The outcome is moved into shared storage owned by the new object, so the responses are not
  // copied here. They are converted when Python reads a field.
  return wrap(batch_result_type.get(), std::make_shared<BatchOutcome>(std::move(outcome)));
}

void add_batch_value_entries(PyObject* module) {
  module_add_class(module, batch_config_type);
  module_add_class(module, batch_result_type);
}

}  // namespace ploven::py
