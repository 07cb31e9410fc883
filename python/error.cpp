/*
 * Creates the module's Python exception classes and turns engine failures into pending Python
 * exceptions. A class comes from a slot that builds it, base first, on first request and then
 * keeps it for the process. Workflow failures pass through a `BindingError` to the built-in
 * TimeoutError, ValueError or RuntimeError; model-layer failures go straight to the module's own
 * classes or, through a separate function, to a `BindingError` as well. Exceptions raised by
 * Python callbacks travel inside engine errors and are dug out again here. The converters
 * registered at the end apply these functions to errors that reach Python, with the interpreter
 * lock held.
 */
#include "python/error.h"

#include <array>
#include <utility>

#include "engine/core/error.h"
#include "platform/core/forced_unwind.h"
#include "platform/error/error.h"
#include "platform/codec/text.h"
#include "python/audio/audio.h"
#include "python/bind/error.h"
#include "python/memory/memory.h"
#include "python/model/completion_stream.h"
#include "python/modelclient/client.h"
#include "python/peer/error.h"
#include "python/persist/error.h"
#include "python/pipeline/exception_class.h"
#include "python/audio/music.h"
#include "python/model_cache/error.h"
#include "python/prompts/prompts.h"
#include "python/providers/llamacpp_values.h"
#include "python/providers/local.h"
#include "python/registry.h"

namespace ploven::py {

// Returns the published class if there is one; the acquire load pairs with the exchange below, so
// a class seen here is fully built. Otherwise it builds a candidate and tries to publish it, which
// more than one thread may be doing at once.
PyObject* ExceptionSlot::get() {
  if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
  // Requesting a class requests its base first, so the root comes into being with the first
  // class that needs it.
  PyObject* base = base_ ? base_->get() : *builtin_base_;
  PyObject* created = PyErr_NewExceptionWithDoc(qualified_name_, nullptr, base, nullptr);
  if (created == nullptr) fatal("Failed to initialize new exception type.");
  // The exchange succeeds only while the slot is still null. When it fails it writes the winner's
  // class into `expected`, so both threads hand out the same object; two classes under one name
  // would make `except` clauses miss. The winner's creation reference is never released, which
  // keeps the borrowed result valid.
  PyObject* expected = nullptr;
  if (type_.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  Py_DECREF(created);  // another thread won while this one built its class
  return expected;
}

namespace exc {
// The qualified name is what a traceback shows and can differ from the module attribute: this
// class prints as ploven.PlovenException but is reached as `PlovenError`, and the one reached as
// `TimeoutError` prints as ploven.PlovenTimeoutError.
ExceptionSlot PlovenError{"ploven.PlovenException", &PyExc_Exception};
ExceptionSlot AuthError{"ploven.AuthError", PlovenError};
ExceptionSlot RateLimitError{"ploven.RateLimitError", PlovenError};
ExceptionSlot TimeoutError{"ploven.PlovenTimeoutError", PlovenError};
ExceptionSlot ValidationError{"ploven.ValidationError", PlovenError};
ExceptionSlot ContentPolicyError{"ploven.ContentPolicyError", PlovenError};
ExceptionSlot ProviderError{"ploven.ProviderError", PlovenError};
ExceptionSlot UnsupportedError{"ploven.UnsupportedError", PlovenError};
ExceptionSlot ComputeError{"ploven.ComputeError", PlovenError};
ExceptionSlot MediaError{"ploven.MediaError", PlovenError};
// From here on the base is `ProviderError`, so `except ProviderError` catches these too. The first
// request for one may create three classes: the root, `ProviderError` and the class itself.
ExceptionSlot LlamaCppError{"ploven.LlamaCppError", ProviderError};
ExceptionSlot TensorkitLlmError{"ploven.TensorkitLlmError", ProviderError};
ExceptionSlot TensorkitEmbedError{"ploven.TensorkitEmbedError", ProviderError};
ExceptionSlot OmniengineError{"ploven.OmniengineError", ProviderError};
ExceptionSlot WhisperError{"ploven.WhisperError", ProviderError};
ExceptionSlot TtsError{"ploven.TtsError", ProviderError};
ExceptionSlot DiffusionError{"ploven.DiffusionError", ProviderError};
ExceptionSlot OnnxEmbedError{"ploven.OnnxEmbedError", ProviderError};
ExceptionSlot OnnxInterpError{"ploven.OnnxInterpError", ProviderError};
ExceptionSlot MusicGenError{"ploven.MusicGenError", ProviderError};
ExceptionSlot RvcError{"ploven.RvcError", ProviderError};
}  // namespace exc

void create_exception_types(PyObject* module) {
  // The size must equal the number of entries: too many do not compile, but too few leave null
  // slots at the end, which the loop below would dereference.
  const std::array<std::pair<const char*, ExceptionSlot*>, 21> family{{
      {"PlovenError", &exc::PlovenError},
      {"AuthError", &exc::AuthError},
      {"RateLimitError", &exc::RateLimitError},
      {"TimeoutError", &exc::TimeoutError},
      {"ValidationError", &exc::ValidationError},
      {"ContentPolicyError", &exc::ContentPolicyError},
      {"ProviderError", &exc::ProviderError},
      {"UnsupportedError", &exc::UnsupportedError},
      {"ComputeError", &exc::ComputeError},
      {"MediaError", &exc::MediaError},
      {"LlamaCppError", &exc::LlamaCppError},
      {"TensorkitLlmError", &exc::TensorkitLlmError},
      {"TensorkitEmbedError", &exc::TensorkitEmbedError},
      {"OmniengineError", &exc::OmniengineError},
      {"WhisperError", &exc::WhisperError},
      {"TtsError", &exc::TtsError},
      {"DiffusionError", &exc::DiffusionError},
      {"OnnxEmbedError", &exc::OnnxEmbedError},
      {"OnnxInterpError", &exc::OnnxInterpError},
      {"MusicGenError", &exc::MusicGenError},
      {"RvcError", &exc::RvcError},
  }};
  for (const auto& [name, slot] : family) module_add_exception(module, name, *slot);
}

namespace {

// The fixed texts of a kind: `variant` opens the debug form, `prefix` the display text.
struct KindText {
  const char* variant;
  const char* prefix;
};

KindText kind_text(BindingError::Kind kind) {
  switch (kind) {
    case BindingError::Kind::Workflow: return {"Workflow", "Workflow error: "};
    case BindingError::Kind::Llm: return {"Llm", "LLM error: "};
    case BindingError::Kind::Timeout: return {"Timeout", "Timeout: "};
    case BindingError::Kind::InvalidArgument: return {"InvalidArgument", "Invalid argument: "};
    case BindingError::Kind::Event: return {"Event", "Event error: "};
    case BindingError::Kind::Serialization: return {"Serialization", "Serialization error: "};
  }
  // Reached only with a value outside the enumeration. Having no `default` lets a compiler warn
  // when a new kind lacks its case.
  fatal("a Display implementation returned an error unexpectedly");
}

}  // namespace

// The base is initialized first and builds the display text from `message`, which is moved into
// `held_` only afterwards. With kind Timeout and message "5 s", `what()` gives "Timeout: 5 s" and
// `held_message()` gives "5 s".
BindingError::BindingError(Kind kind, std::string message, PythonCause cause)
    : Error(kind_text(kind).prefix + message), kind_(kind), held_(std::move(message)), cause_(std::move(cause)) {}

std::string BindingError::debug() const { return std::string(kind_text(kind_).variant) + "(" + codec::debug_quoted(held_) + ")"; }

std::string PyErrWrap::debug() const { return "PyErrWrap(" + codec::debug_quoted(message()) + ")"; }

// Timeout and InvalidArgument have a Python type of their own, so the text goes out without its
// prefix. The other kinds share RuntimeError, where the prefix tells them apart: Llm with "boom"
// reads "LLM error: boom".
void binding_error_to_pyerr(const BindingError& error) {
  switch (error.kind()) {
    case BindingError::Kind::Timeout:
      set_error_text(PyExc_TimeoutError, error.held_message());
      return;
    case BindingError::Kind::InvalidArgument:
      set_error_text(PyExc_ValueError, error.held_message());
      return;
    default:
      set_error_text(PyExc_RuntimeError, error_message(error));
  }
}

BindingError workflow_error_to_binding(const engine::WorkflowError& error) {
  using Kind = engine::WorkflowErrorKind;
  switch (error.kind()) {
    case Kind::Timeout:
      return BindingError(BindingError::Kind::Timeout, error.message());
    case Kind::ValidationFailed:
      // Only the inner message is kept, since it becomes the whole text of the ValueError. The
      // kind just tested is what allows the result of `get_if` to be used without a null check.
      return BindingError(BindingError::Kind::InvalidArgument,
                          error.get_if<engine::workflow_error::ValidationFailed>()->message);
    default:
      return BindingError(BindingError::Kind::Workflow, error.message());
  }
}

// Rethrowing is how the type inside an exception_ptr is found. An error able to carry a cause ends
// the search, even when its cause is null; a workflow error passes the search on to its source, so
// nested ones are walked until a carrier, an empty source or some other type is met.
const PythonError* python_cause_in(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const CarriesPythonCause& caused) {
    return caused.python_cause().get();
  } catch (const engine::WorkflowError& workflow) {
    return python_cause_in(workflow.source());
  } PLOVEN_CATCH_ALL {
    return nullptr;
  }
}

namespace {

namespace me = service_error;

// The text of a variant without its fixed prefix.
const std::string& inner_message(const ServiceError& error) {
  // Call this only for Auth, ContentPolicy or Unsupported errors: the last line takes Unsupported
  // for granted and dereferences without a test.
  if (const auto* auth = error.get_if<me::Auth>()) return auth->message;
  if (const auto* policy = error.get_if<me::ContentPolicy>()) return policy->message;
  return error.get_if<me::Unsupported>()->message;
}

void set_family_error(ExceptionSlot& slot, const std::string& message) { set_error_text(slot.get(), message); }

// A caller error's Python exception, raised again; false when its cause is no Python exception.
bool restore_python_cause(const me::Caller& caller) {
  if (!caller.source) return false;
  try {
    std::rethrow_exception(caller.source);
  } catch (const PythonError& python) {
    // Makes the callback's own exception pending again, so Python code can catch it by the type it
    // was raised with.
    python.restore();
    return true;
  } PLOVEN_CATCH_ALL {
    return false;
  }
}

// False with the failure (memory) pending when the value could not be made or set.
bool set_attribute(PyObject* instance, const char* name, Ref value) {
  // A null `value` stops before the attribute call, which must not run while the failed
  // conversion's error is pending.
  return value && PyObject_SetAttrString(instance, name, value.get()) == 0;
}

template <class T, class Convert>
Ref optional_value(const std::optional<T>& value, Convert convert) {
  // Presence is tested, not the value, so a status of 0 becomes the int 0 and only an absent one
  // becomes None.
  return value ? convert(*value) : Ref::borrow(Py_None);
}

}  // namespace

void provider_error_to_pyerr(const std::string& message, const std::string& provider, std::optional<std::uint16_t> status,
                             const std::optional<std::string>& endpoint, const std::optional<std::string>& request_id,
                             const std::optional<std::string>& detail, const std::optional<std::string>& raw_body,
                             std::optional<std::uint64_t> retry_after_ms) {
  // The instance is made by hand instead of by setting type and text, because the attributes have
  // to be on it before it becomes the pending exception.
  PyObject* type = exc::ProviderError.get();
  Ref text = exception_text(message);
  if (!text) return;  // the pending error (memory) is what gets raised
  Ref instance = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!instance) return;
  const auto text_of = [](const std::string& value) {
    // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising, so a
    // malformed response body cannot displace the error being reported.
    return Ref::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
  };
  const auto integer = [](std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); };
  // At the first attribute that cannot be set, the pending error (memory) is what gets raised.
  const bool complete = set_attribute(instance.get(), "provider", text_of(provider)) &&
                        set_attribute(instance.get(), "status", optional_value(status, integer)) &&
                        set_attribute(instance.get(), "endpoint", optional_value(endpoint, text_of)) &&
                        set_attribute(instance.get(), "request_id", optional_value(request_id, text_of)) &&
                        set_attribute(instance.get(), "detail", optional_value(detail, text_of)) &&
                        set_attribute(instance.get(), "raw_body", optional_value(raw_body, text_of)) &&
                        set_attribute(instance.get(), "retry_after_ms", optional_value(retry_after_ms, integer));
  if (complete) PyErr_SetObject(type, instance.get());
}

void error_to_pyerr(const ServiceError& error) {
  using Kind = ServiceErrorKind;
  const std::string& display = error.message();
  switch (error.kind()) {
    case Kind::Auth: return set_family_error(exc::AuthError, inner_message(error));
    case Kind::RateLimited: return set_family_error(exc::RateLimitError, display);
    case Kind::Timeout: return set_family_error(exc::TimeoutError, display);
    case Kind::Provider: {
      const auto& provider = *error.get_if<me::Provider>();
      // This variant supplies just a name and a status, so the five empty optionals end up as None
      // attributes.
      return provider_error_to_pyerr(display, provider.provider, provider.status, {}, {}, {}, {}, {});
    }
    case Kind::ProviderHttp: {
      const ProviderHttpError& http = *error.provider_http_error();
      return provider_error_to_pyerr(display, http.provider, http.status, http.endpoint, http.request_id, http.detail,
                                     http.raw_body, http.retry_after_ms);
    }
    case Kind::Validation: return set_family_error(exc::ValidationError, display);
    case Kind::ContentPolicy: return set_family_error(exc::ContentPolicyError, inner_message(error));
    case Kind::Unsupported: return set_family_error(exc::UnsupportedError, inner_message(error));
    case Kind::Compute: return set_family_error(exc::ComputeError, display);
    case Kind::Media: return set_family_error(exc::MediaError, display);
    case Kind::Caller: {
      const auto& caller = *error.get_if<me::Caller>();
      // The callback's own exception wins. Failing that, an error with some other source gives its
      // bare message, and one with no source gives the full display text.
      if (restore_python_cause(caller)) return;
      return set_family_error(exc::PlovenError, caller.source ? caller.message : display);
    }
    default: return set_family_error(exc::PlovenError, display);
  }
}

// The display text becomes the held message, so an Llm result has two prefixes in Python: a
// display text "X" is raised as RuntimeError "LLM error: X". The InvalidArgument and Timeout
// results are raised with "X" alone.
BindingError model_error_to_binding(const ServiceError& error) {
  switch (error.kind()) {
    case ServiceErrorKind::Auth:
    case ServiceErrorKind::Validation:
      return BindingError(BindingError::Kind::InvalidArgument, error.message());
    case ServiceErrorKind::Timeout:
      return BindingError(BindingError::Kind::Timeout, error.message());
    default:
      return BindingError(BindingError::Kind::Llm, error.message());
  }
}

ServiceError caller_error_from_python(std::string_view label) {
  PythonError python = PythonError::fetch();
  // The text has to be read before `python` is moved into the exception_ptr below. That pointer
  // holds a `PythonError`, the type `restore_python_cause` catches when the error returns to
  // Python.
  std::string message = std::string(label) + ": " + python.what();
  return ServiceError::caller(std::move(message), std::nullopt, std::make_exception_ptr(std::move(python)));
}

void install_error_conversions() {
  static bool installed = false;  // guarded by the interpreter lock
  // Sets the flag and tests its old value in one step, so a repeated call registers nothing twice.
  if (std::exchange(installed, true)) return;
  // A converter returns false, with nothing set, for an error type that is not its own, and true
  // once the Python exception is pending.
  register_error_converter([](const std::exception& error) {
    const auto* binding = dynamic_cast<const BindingError*>(&error);
    if (binding == nullptr) return false;
    binding_error_to_pyerr(*binding);
    return true;
  });
  // A WorkflowError that reaches Python unconverted takes road 3; a Python exception it came from
  // (a step's) becomes the `__cause__`.
  register_error_converter([](const std::exception& error) {
    const auto* workflow = dynamic_cast<const engine::WorkflowError*>(&error);
    if (workflow == nullptr) return false;
    binding_error_to_pyerr(workflow_error_to_binding(*workflow));
    // Must follow the line above: `attach_cause` is given only the cause, so the exception it
    // belongs to has to be pending already.
    if (const PythonError* cause = python_cause_in(workflow->source())) attach_cause(*cause);
    return true;
  });
  // A model-layer error that reaches Python unconverted takes road 1.
  register_error_converter([](const std::exception& error) {
    const auto* model = dynamic_cast<const ServiceError*>(&error);
    if (model == nullptr) return false;
    error_to_pyerr(*model);
    return true;
  });
  register_persist_error_conversion();
  register_peer_error_conversion();
  register_model_client_error_conversion();
  register_pipeline_error_conversion();
  register_prompt_error_conversion();
  register_memory_error_conversion();
  register_completion_stream_error_conversion();
  register_model_cache_error_conversion();
  register_local_provider_error_conversion();
  register_music_error_conversion();
  register_llama_cpp_stream_end_conversion();
  register_vc_error_conversion();
  // Each engine area adds the conversion of its error type here as it lands.
}

}  // namespace ploven::py
