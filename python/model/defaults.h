#pragma once
// The Python provider-defaults records (`BaseProviderDefaults`, `ProviderDefaults`,
// `EmbeddingProviderDefaults` and the nine compute-role bags) and `LlmProviderDefaults`, which pairs a
// `Model` with a completion bag and offers builders and typed structured extraction. Hooks are Python
// objects, stored and handed back. Interpreter lock held.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/defaults/defaults.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "python/bind/class.h"
#include "python/model/options.h"

namespace ploven::py {

/// The Python completion bag: hooks and the response format are the objects given; strings and tools
/// are owned copies.
struct PyCompletionDefaults {
  std::optional<HeldObject> before_request;
  std::optional<std::string> system_prompt;
  std::vector<llm::ToolDefinition> tools;
  std::optional<HeldObject> response_format;
  std::optional<HeldObject> before_model;
};

/// The engine bag of a Python completion bag: the hooks become engine hooks that await the Python
/// coroutine functions on the caller's loop (each receives the request as a dict it may change in
/// place); the response format is converted to JSON. Throws PythonError when it cannot be converted.
llm::ProviderDefaults engine_provider_defaults(const PyCompletionDefaults& bag);

/// Runs a Python request hook through the road: `hook(operation, request_dict)` (or `hook(request_dict)`
/// without an operation) on the caller's loop, awaiting the coroutine it returns; yields the dict as the
/// hook left it. A raising hook fails with ServiceError::caller carrying the user's exception.
rt::Task<codec::Json> run_python_request_hook(std::shared_ptr<const Ref> hook, std::optional<std::string> operation,
                                              codec::Json request);

/// A typed compute-role hook over a Python hook: the request goes to it as the dict of its JSON form and
/// is replaced by what reads back (ServiceError::serialization when that fails; the request then stays).
template <class Request>
class PyRoleRequestHook final : public llm::RequestHook<Request> {
 public:
  explicit PyRoleRequestHook(std::shared_ptr<const Ref> hook) : hook_(std::move(hook)) {}
  rt::Task<void> run(Request& request) override {
    codec::Json changed = co_await run_python_request_hook(hook_, std::nullopt, codec::to_json_value(request));
    try {
      request = codec::read_json_value<Request>(changed);
    } catch (const codec::JsonError& error) {
      throw ServiceError::serialization(error.message());
    }
  }

 private:
  std::shared_ptr<const Ref> hook_;
};

/// The Python hooks of a compute-role bag object (an instance of any of the nine role classes): its base
/// bag's `before_request` and its `before`; TypeError naming the argument for another object.
struct PyRoleHooks {
  std::shared_ptr<const Ref> before_request;
  std::shared_ptr<const Ref> before;
};
PyRoleHooks role_hooks(PyObject* bag, ArgName where);

/// The universal hook over a Python `before_request` coroutine function.
std::shared_ptr<llm::JsonRequestHook> engine_json_hook(std::shared_ptr<const Ref> hook);

/// The engine bag of a compute-role bag object, for a provider whose role takes `Request`.
template <class Request>
llm::RoleProviderDefaults<Request> engine_role_defaults(PyObject* bag, ArgName where) {
  PyRoleHooks hooks = role_hooks(bag, where);
  llm::RoleProviderDefaults<Request> out;
  if (hooks.before_request) out.base.before_request = engine_json_hook(std::move(hooks.before_request));
  if (hooks.before) out.before = std::make_shared<PyRoleRequestHook<Request>>(std::move(hooks.before));
  return out;
}

/// The bag held by a `ProviderDefaults` argument, or a TypeError naming it.
const PyCompletionDefaults& provider_defaults_value(PyObject* value, ArgName where);

/// What an `LlmProviderDefaults` holds: the `Model` it wraps and its completion bag. Provider classes
/// that derive from it (`CustomProvider`) begin their instances with `Instance<LlmDefaultsValue>`.
struct LlmDefaultsValue {
  std::shared_ptr<const Ref> inner;  // the `Model` object given
  PyCompletionDefaults defaults;
};

/// The type of `LlmProviderDefaults`, the base of such provider classes.
TypeSlot& llm_provider_defaults_type();

/// Adds the twelve bag classes and `LlmProviderDefaults`.
void add_provider_defaults_entries(PyObject* module);

}  // namespace ploven::py
