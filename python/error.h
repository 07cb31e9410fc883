#pragma once
// The module's exception family rooted at `PlovenError`, the binding layer's own error type, and
// the conversions of engine errors into Python exceptions.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "python/bind/error.h"
#include "python/bind/python.h"

namespace ploven::engine {
class WorkflowError;
}
namespace ploven {
class ServiceError;
}

namespace ploven::py {

/// One process-wide exception class, made on first request as PyErr_NewExceptionWithDoc makes one
/// (qualified name "ploven.X", one base, no docstring, no dict). Thread-safe: filled at most once.
/// A failure to create it ends the process with "Failed to initialize new exception type.".
class ExceptionSlot {
 public:
  /// A class whose base is a built-in exception.
  constexpr ExceptionSlot(const char* qualified_name, PyObject** builtin_base)
      : qualified_name_(qualified_name), builtin_base_(builtin_base) {}
  /// A class whose base is another class of the family.
  constexpr ExceptionSlot(const char* qualified_name, ExceptionSlot& base)
      : qualified_name_(qualified_name), base_(&base) {}

  /// The class object (borrowed; lives for the process). Interpreter lock held.
  PyObject* get();

 private:
  const char* qualified_name_;
  PyObject** builtin_base_ = nullptr;
  ExceptionSlot* base_ = nullptr;
  std::atomic<PyObject*> type_{nullptr};
};

/// The 21 classes of the family, each under its module attribute name.
namespace exc {
extern ExceptionSlot PlovenError;
extern ExceptionSlot AuthError;
extern ExceptionSlot RateLimitError;
extern ExceptionSlot TimeoutError;
extern ExceptionSlot ValidationError;
extern ExceptionSlot ContentPolicyError;
extern ExceptionSlot ProviderError;
extern ExceptionSlot UnsupportedError;
extern ExceptionSlot ComputeError;
extern ExceptionSlot MediaError;
extern ExceptionSlot LlamaCppError;
extern ExceptionSlot TensorkitLlmError;
extern ExceptionSlot TensorkitEmbedError;
extern ExceptionSlot OmniengineError;
extern ExceptionSlot WhisperError;
extern ExceptionSlot TtsError;
extern ExceptionSlot DiffusionError;
extern ExceptionSlot OnnxEmbedError;
extern ExceptionSlot OnnxInterpError;
extern ExceptionSlot MusicGenError;
extern ExceptionSlot RvcError;
}  // namespace exc

/// Declares a subsystem exception: "ploven.<Name>Exception", a direct subclass of `PlovenError`,
/// registered under "<Name>Error". One line per area, e.g.
///   inline ExceptionSlot pipeline_exception = subsystem_exception("ploven.PipelineException");
constexpr ExceptionSlot subsystem_exception(const char* qualified_name) {
  return ExceptionSlot(qualified_name, exc::PlovenError);
}

/// Registers the conversion of the subsystem's engine errors (type `E`) into its exception `slot`,
/// the error's text as the message.
template <class E>
void register_subsystem_error(ExceptionSlot& slot) {
  register_error_converter([&slot](const std::exception& error) {
    if (dynamic_cast<const E*>(&error) == nullptr) return false;
    set_error_text(slot.get(), error_message(error));
    return true;
  });
}

/// Adds the 21 classes of the family to the module, in table order, each through `module_add`.
void create_exception_types(PyObject* module);

/// The binding layer's own error: a kind, which fixes the display prefix, a message, and the user's
/// Python exception it came from, if any (its Python form gets that as `__cause__`). Also an ordinary
/// engine error value (`what()` is the display text). Value type.
class BindingError : public Error, public CarriesPythonCause {
 public:
  enum class Kind { Workflow, Llm, Timeout, InvalidArgument, Event, Serialization };

  BindingError(Kind kind, std::string message, PythonCause cause = nullptr);

  Kind kind() const { return kind_; }
  /// The message without the prefix.
  const std::string& held_message() const { return held_; }
  /// "Workflow(\"...\")": the variant name and the message in debug quotes.
  std::string debug() const;
  const PythonCause& python_cause() const noexcept override { return cause_; }

 private:
  Kind kind_;
  std::string held_;
  PythonCause cause_;
};

/// The text of a Python failure carried through engine code as a plain error. Value type.
class PyErrWrap : public Error {
 public:
  explicit PyErrWrap(std::string text) : Error(std::move(text)) {}
  /// "PyErrWrap(\"...\")".
  std::string debug() const;
};

/// Sets the Python exception for a `BindingError`: TimeoutError or ValueError with the held
/// message, RuntimeError with the display text for the other kinds. Interpreter lock held.
void binding_error_to_pyerr(const BindingError& error);

/// Road 3's first step: a run time-out becomes `Timeout` with the display text, a validation
/// failure `InvalidArgument` with its inner message, every other kind `Workflow` with the display text.
BindingError workflow_error_to_binding(const engine::WorkflowError& error);

/// The Python exception `error` came from: the cause it carries, or its engine source's (a failed
/// step's), or nullptr. The pointer lives as long as the error.
const PythonError* python_cause_in(const std::exception_ptr& error);

/// Road 1: sets the exception of the `PlovenError` family for a model-layer error (AuthError,
/// RateLimitError, the family's TimeoutError, ProviderError with its seven attributes, ...). A caller
/// error that holds a Python exception raises that very exception again. Interpreter lock held.
void error_to_pyerr(const ServiceError& error);

/// Sets a `ProviderError` made with `message` and the attributes provider, status, endpoint,
/// request_id, detail, raw_body and retry_after_ms, in that order (None where absent; a failure to set
/// one is passed over). Interpreter lock held.
void provider_error_to_pyerr(const std::string& message, const std::string& provider, std::optional<std::uint16_t> status,
                             const std::optional<std::string>& endpoint, const std::optional<std::string>& request_id,
                             const std::optional<std::string>& detail, const std::optional<std::string>& raw_body,
                             std::optional<std::uint64_t> retry_after_ms);

/// Road 2's first step: authentication and invalid-input failures become `InvalidArgument`, a
/// time-out `Timeout`, every other failure `Llm`; the message is always the full display text.
BindingError model_error_to_binding(const ServiceError& error);

/// The caller error for the Python exception now pending, raised by a callback: the message is
/// `label`, ": " and the exception's text, and the exception itself is kept as the cause, so that it is
/// raised again unchanged when the error reaches Python. Interpreter lock held.
ServiceError caller_error_from_python(std::string_view label);

/// Registers, once per process, the conversions of every engine error type known to the module,
/// so that an error thrown by a method body becomes its Python exception. Interpreter lock held.
void install_error_conversions();

}  // namespace ploven::py
