#pragma once
// The Python `Model`: what a program holds to talk to one chat model. Either it wraps an engine completion
// model (a provider, or a decorator around another model), or it is in subclass mode: made by calling the
// class, a Python subclass supplies `complete()` itself, and engine code reaches it through an adapter that
// calls back into Python. Interpreter lock held throughout.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/types/local_model.h"
#include "llm/types/model.h"
#include "python/bind/class.h"
#include "python/bind/start_hint.h"
#include "python/error.h"

namespace ploven::py {

/// The configuration `Model.__init__` stores for a subclass. Only `model_id` is read.
struct SubclassModelConfig {
  std::optional<std::string> model_id;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> memory_estimate_bytes;
  /// input_per_million, output_per_million, per_image, per_second.
  std::optional<std::array<std::optional<double>, 4>> pricing;
};

/// What a `Model` holds: `inner` in wrapped-provider mode, `config` for objects made by calling the class.
struct ModelValue {
  std::optional<SubclassModelConfig> config;
  llm::CompletionModelPtr inner;
  /// The in-process model behind the instance (load and unload); kept through decorators.
  llm::LocalModelPtr local_model;
  /// Whether `inner`'s completions begin with a call into Python (a subclass or a Python layer, maybe
  /// behind engine decorators): they start on the caller's thread (see `complete_with_model`).
  bool begins_in_python = false;
  /// Where its completions start on the caller's loop (see `complete_from_arguments`).
  StartHint start_hint;
};

extern TypeSlot model_type;

/// A new `Model` (exactly of that class) over `inner`, without a subclass configuration.
/// `begins_in_python`: see `ModelValue`.
Ref model_into_py(llm::CompletionModelPtr inner, llm::LocalModelPtr local_model = nullptr,
                  bool begins_in_python = false);

/// Whether completions of the `Model` `model` begin with a call into Python: a subclass, or a model
/// whose first layer is one.
bool model_begins_in_python(PyObject* model);

/// The engine completion model behind a `Model` object: its inner model, or a new adapter over the
/// Python object in subclass mode. Never fails.
llm::CompletionModelPtr model_as_completion_model(PyObject* model);

/// The `Model` argument `value`, or a TypeError naming the argument.
ModelValue& expect_model(PyObject* value, ArgName where);

/// The awaitable of one completion on `model`: a future on the caller's loop resolving to a
/// `ModelResponse`; failures map as the model layer's (ValueError, TimeoutError, RuntimeError "LLM error:").
/// A completion that `begins_in_python` starts on the calling thread, which makes that call at once: a
/// hop to a worker would only come straight back.
Ref complete_with_model(llm::CompletionModelPtr model, llm::ModelRequest request, bool begins_in_python = false);
/// The same from the caller's `messages` and `options` (as `build_model_request` reads them): a response
/// cache's hit anywhere in the stack is found without copying the messages. One that does not begin in
/// Python starts on the caller's loop thread while `start_hint` says so (see `into_future_started`): a
/// model with no I/O then answers with a done future.
Ref complete_from_arguments(llm::CompletionModelPtr model, PyObject* messages, PyObject* options,
                            bool begins_in_python, StartHint& start_hint);

/// The Python-facing error of a failed completion (ValueError, TimeoutError or RuntimeError "LLM error:"),
/// with the user's exception as its cause when the failure came from Python code.
BindingError completion_error(const ServiceError& error);

/// The provider of one of `Model`'s hosted-provider factories (`factory` is its name: "openai", "azure",
/// "groq", "fal", ...), built from `options` (None or nullptr where the factory allows it): the key resolved and
/// the HTTP client made. Argument errors name `options`; the constructor's failures (a missing key) are
/// raised as they come. Defined with the provider classes (providers/). Interpreter lock held.
llm::CompletionModelPtr hosted_model_provider(std::string_view factory, PyObject* options);

/// The provider of `Model.ollama`, `Model.lm_studio`, `Model.openai_compat` or `Model.custom` (`factory`), from
/// the factory's arguments in signature order (nullptr for one not given): an engine `CustomProvider` speaking
/// the OpenAI chat format, or over the host object. Argument errors name the argument; nothing else fails and
/// no server is contacted. Defined with the Python `CustomProvider` (providers/). Interpreter lock held.
llm::CompletionModelPtr custom_model_provider(std::string_view factory, std::span<PyObject* const> arguments);

/// The provider of `Model.omniengine` or `Model.llamacpp` (`factory`) from its `options` argument, as its two
/// faces (the completion model and the local model, one object): refused options raise RuntimeError with the
/// OmniengineError text, or LlamaCppError. Loads nothing. Defined with the local provider classes
/// (providers/). Interpreter lock held.
std::pair<llm::CompletionModelPtr, llm::LocalModelPtr> local_model_provider(std::string_view factory, PyObject* options);

/// Adds `Model`.
void add_model_entry(PyObject* module);

}  // namespace ploven::py
