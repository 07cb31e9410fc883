#include "python/error.h"

#include <array>
#include <utility>

#include "engine/error.h"
#include "platform/codec/text.h"
#include "python/bind/error.h"
#include "python/persist/error.h"
#include "python/pipeline/error.h"
#include "python/registry.h"

namespace ploven::py {

PyObject* ExceptionSlot::get() {
  if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
  // Requesting a class requests its base first, so the root comes into being with the first
  // class that needs it.
  PyObject* base = base_ ? base_->get() : *builtin_base_;
  PyObject* created = PyErr_NewExceptionWithDoc(qualified_name_, nullptr, base, nullptr);
  if (created == nullptr) fatal("Failed to initialize new exception type.");
  PyObject* expected = nullptr;
  if (type_.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) return created;
  Py_DECREF(created);  // another thread won while this one built its class
  return expected;
}

namespace exc {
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
  fatal("a Display implementation returned an error unexpectedly");
}

}  // namespace

BindingError::BindingError(Kind kind, std::string message, PythonCause cause)
    : Error(kind_text(kind).prefix + message), kind_(kind), held_(std::move(message)), cause_(std::move(cause)) {}

std::string BindingError::debug() const { return std::string(kind_text(kind_).variant) + "(" + codec::debug_quoted(held_) + ")"; }

std::string PyErrWrap::debug() const { return "PyErrWrap(" + codec::debug_quoted(message()) + ")"; }

void binding_error_to_pyerr(const BindingError& error) {
  switch (error.kind()) {
    case BindingError::Kind::Timeout:
      PyErr_SetString(PyExc_TimeoutError, error.held_message().c_str());
      return;
    case BindingError::Kind::InvalidArgument:
      PyErr_SetString(PyExc_ValueError, error.held_message().c_str());
      return;
    default:
      PyErr_SetString(PyExc_RuntimeError, error.what());
  }
}

BindingError workflow_error_to_binding(const engine::WorkflowError& error) {
  using Kind = engine::WorkflowErrorKind;
  switch (error.kind()) {
    case Kind::Timeout:
      return BindingError(BindingError::Kind::Timeout, error.what());
    case Kind::ValidationFailed:
      return BindingError(BindingError::Kind::InvalidArgument,
                          error.get_if<engine::workflow_error::ValidationFailed>()->message);
    default:
      return BindingError(BindingError::Kind::Workflow, error.what());
  }
}

const PythonError* python_cause_in(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const CarriesPythonCause& caused) {
    return caused.python_cause().get();
  } catch (const engine::WorkflowError& workflow) {
    return python_cause_in(workflow.source());
  } catch (...) {
    return nullptr;
  }
}

void install_error_conversions() {
  static bool installed = false;  // guarded by the interpreter lock
  if (std::exchange(installed, true)) return;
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
    if (const PythonError* cause = python_cause_in(workflow->source())) attach_cause(*cause);
    return true;
  });
  register_persist_error_conversion();
  register_pipeline_error_conversion();
  // Each engine area adds the conversion of its error type here as it lands.
}

}  // namespace ploven::py
