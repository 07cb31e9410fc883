// The compute job front end: `Compute` over a shared engine compute provider. Every job method extracts
// its argument at the call (a TypeError naming it otherwise), then runs one provider operation on the
// shared runtime and resolves its awaitable with the result.

#include "python/compute/compute.h"

#include <string>
#include <type_traits>
#include <utility>

#include "python/bind/asyncio.h"
#include "python/registry.h"
#include "python/types/compute.h"

namespace ploven::py {

// The null initializer is a constant, so it is in place before any dynamic initialization runs and
// cannot overwrite a function installed by another file's start-up code.
std::shared_ptr<llm::ComputeProvider> (*fal_compute_provider_of)(PyObject* provider) = nullptr;

namespace {

// The state behind a Python Compute object. Ownership is shared, so an operation in flight can
// outlive the object it was started from.
struct ComputeValue {
  std::shared_ptr<llm::ComputeProvider> provider;
};

// Declared ahead of its definition to break a cycle: the slot needs compute_spec, the spec needs
// the methods, and the methods reach the slot through provider_of.
extern TypeSlot compute_type;

// Throws if self is not a Compute. The reference points into the instance, so it must be copied
// before anything that can outlast self; run_job_operation does so by passing it to a by-value
// coroutine parameter.
const std::shared_ptr<llm::ComputeProvider>& provider_of(PyObject* self) {
  return expect_instance<ComputeValue>(self, compute_type.get(), {nullptr, "self"}).value->provider;
}

// Registered as a static method, so the unnamed first parameter carries no instance.
Ref compute_from_fal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"provider"}};
  static constexpr Signature signature("from_fal", kParams);
  const auto bound = bind<1>(signature, args, nargs, kwnames);
  // A missing lookup function and an object the lookup does not recognise both end as a null
  // pointer, and so give the same wrong-type error naming FalProvider.
  std::shared_ptr<llm::ComputeProvider> provider =
      fal_compute_provider_of != nullptr ? fal_compute_provider_of(bound[0]) : nullptr;
  if (!provider) throw_wrong_type({nullptr, "provider"}, "FalProvider", bound[0]);
  return compute_over(std::move(provider));
}

// Runs `operation` of the provider on `argument` on the shared runtime and resolves the awaitable with
// `to_py` of its result. The coroutine holds the provider and the argument until the operation ends.
template <class Argument, class Operation, class ToPy>
Ref run_job_operation(PyObject* self, Argument argument, Operation operation, ToPy to_py) {
  using Result = std::invoke_result_t<Operation&, llm::ComputeProvider&, Argument&>;
  // The lambda captures nothing and takes its state as parameters. Parameters are copied or moved
  // into the coroutine frame, whereas captures would live in the lambda object, which is destroyed
  // when run_job_operation returns, possibly before the operation ends.
  auto body = [](std::shared_ptr<llm::ComputeProvider> provider, Argument held, Operation op) -> Result {
    co_return co_await op(*provider, held);
  };
  // provider_of runs while the coroutine's arguments are being prepared, so a wrong self raises at
  // the call and no operation is started.
  return into_future(body(provider_of(self), std::move(argument), std::move(operation)), std::move(to_py));
}

// The request is extracted into an engine value before the coroutine exists, so the operation does
// not read the Python object. The lambda may move from r because it refers to the copy in the
// coroutine frame, which is used once.
Ref compute_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto request = one_argument<llm::ComputeRequest>(args, nargs, kwnames, "submit", "request");
  return run_job_operation(
      self, std::move(request),
      [](llm::ComputeProvider& p, llm::ComputeRequest& r) { return p.submit(std::move(r)); },
      [](llm::JobHandle job) { return PyConv<llm::JobHandle>::to_py(job); });
}

// The handle is passed as a reference into the coroutine frame, so it remains valid while the
// provider's operation is suspended.
Ref compute_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto job = one_argument<llm::JobHandle>(args, nargs, kwnames, "status", "job");
  // The text of the status' kind; a failure's message is not part of it.
  return run_job_operation(
      self, std::move(job), [](llm::ComputeProvider& p, llm::JobHandle& j) { return p.status(j); },
      [](llm::JobStatus status) { return to_python(status.kind_name()); });
}

// This operation has no result value, so its converter takes no parameter and the awaitable
// resolves to None.
Ref compute_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto job = one_argument<llm::JobHandle>(args, nargs, kwnames, "cancel", "job");
  return run_job_operation(
      self, std::move(job), [](llm::ComputeProvider& p, llm::JobHandle& j) { return p.cancel(j); },
      [] { return none(); });
}

// Waiting is a single provider operation; there is no polling loop here. The handle is moved
// because the frame's copy has no further use.
Ref compute_await(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto job = one_argument<llm::JobHandle>(args, nargs, kwnames, "await_completion", "job");
  return run_job_operation(
      self, std::move(job), [](llm::ComputeProvider& p, llm::JobHandle& j) { return p.await_completion(std::move(j)); },
      [](llm::ComputeResult result) { return PyConv<llm::ComputeResult>::to_py(result); });
}

// Built on the first call and shared afterwards.
const ClassSpec& compute_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ComputeValue>(
        "Compute",
        "Job-control front-end over any compute provider.\n\n"
        "A raw compute job runs in four steps: `submit` it, poll its `status`, then `await_completion`\n"
        "(or `cancel` it).");
    // Calling Compute() from Python raises TypeError. Instances come from compute_over, so none
    // exists without its ComputeValue.
    s.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyMethodDef from_fal =
        method<compute_from_fal>("from_fal", "from_fal(provider)\n--\n\nBuild a ``Compute`` from a ``FalProvider``.");
    // The flag is added to a finished entry, as method builds an ordinary one. Without it,
    // from_fal would need an existing Compute to be called on, and Python code cannot construct
    // one directly.
    from_fal.ml_flags |= METH_STATIC;
    s.methods = {
        from_fal,
        method<compute_submit>("submit",
                               "submit($self, request)\n--\n\nSubmit a compute job and return a [`JobHandle`]."),
        method<compute_status>("status",
                               "status($self, job)\n--\n\nPoll the current status of a submitted job.\n\n"
                               "Resolves to one of \"queued\", \"running\", \"completed\", \"failed\" or \"cancelled\"."),
        method<compute_cancel>("cancel", "cancel($self, job)\n--\n\nCancel a running or queued job."),
        method<compute_await>("await_completion",
                              "await_completion($self, job)\n--\n\nWait for a job to complete and return the "
                              "[`ComputeResult`]."),
    };
    using namespace stub;
    // The stub is kept in step by hand: renaming an argument means changing it here, in the
    // docstring above and in the function that binds it.
    s.stub = {method("from_fal", {{"provider", object()}}, own("Compute")),
              method("submit", {{"request", own("ComputeRequest")}}, awaitable(own("JobHandle"))),
              method("status", {{"job", own("JobHandle")}}, awaitable(str())),
              method("cancel", {{"job", own("JobHandle")}}, awaitable(none_type())),
              method("await_completion", {{"job", own("JobHandle")}}, awaitable(own("ComputeResult")))};
    return s;
  }();
  return spec;
}

TypeSlot compute_type(&compute_spec);

}  // namespace

// The provider is not checked for null, and every job operation dereferences it, so callers must
// pass a real one, as compute_from_fal does by refusing null first.
Ref compute_over(std::shared_ptr<llm::ComputeProvider> provider) {
  return wrap(compute_type.get(), std::make_shared<ComputeValue>(ComputeValue{std::move(provider)}));
}

void add_compute_entry(PyObject* module) { module_add_class(module, compute_type); }

}  // namespace ploven::py
