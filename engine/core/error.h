#pragma once
// WorkflowError: the one error type of the workflow engine. Its display texts are what Python users read.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/codec/json.h"
#include "platform/core/error.h"

namespace ploven::engine {

/// The variants of WorkflowError, in their fixed order.
enum class WorkflowErrorKind : std::uint8_t {
  EventDowncastFailed,
  NoHandler,
  Timeout,
  StepFailed,
  ChannelClosed,
  ValidationFailed,
  Context,
  Serialization,
  BinarySerialization,
  SnapshotVersionMismatch,
  Paused,
  InputRequired,
  SessionRefsNotSerializable,
  UnknownStep,
  Other,
  StepTimeout,
  SubWorkflowFailed,
};

/// The fields of each variant. Variants without fields have an empty struct.
namespace workflow_error {
struct EventDowncastFailed { std::string_view expected; std::string got; };
struct NoHandler { std::string event_type; };
struct Timeout { std::chrono::nanoseconds elapsed; };
/// `source` is the step's own error, kept whole as the cause.
struct StepFailed { std::string step_name; std::exception_ptr source; };
struct ChannelClosed {};
struct ValidationFailed { std::string message; };
struct Context { std::string message; };
/// A JSON (de)serialization error: its message without position, and its line and column (0 = none).
struct Serialization { std::string message; std::uint64_t line = 0; std::uint64_t column = 0; std::exception_ptr error; };
struct BinarySerialization { std::string message; };
struct SnapshotVersionMismatch { std::uint32_t snapshot; std::uint32_t supported; };
struct Paused {};
struct InputRequired { std::string request_id; std::string prompt; codec::Json metadata; };
struct SessionRefsNotSerializable { std::vector<std::string> keys; };
struct UnknownStep { std::string step_id; };
/// Any other failure; the wrapper is transparent (display and cause are the wrapped error's).
struct Other { std::exception_ptr error; };
struct StepTimeout { std::string step_name; std::uint64_t elapsed_ms; };
struct SubWorkflowFailed { std::string step_name; std::string message; };

using Details = std::variant<EventDowncastFailed, NoHandler, Timeout, StepFailed, ChannelClosed, ValidationFailed,
                             Context, Serialization, BinarySerialization, SnapshotVersionMismatch, Paused,
                             InputRequired, SessionRefsNotSerializable, UnknownStep, Other, StepTimeout,
                             SubWorkflowFailed>;

/// Whether `kind` names the variant `T`. `WorkflowError::kind()` is the index of the variant held, so
/// the kinds and the variants must be listed in the same order.
template <WorkflowErrorKind kind, class T>
inline constexpr bool names_variant =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), Details>, T>;

static_assert(std::variant_size_v<Details> == static_cast<std::size_t>(WorkflowErrorKind::SubWorkflowFailed) + 1,
              "one variant per kind");
static_assert(names_variant<WorkflowErrorKind::EventDowncastFailed, EventDowncastFailed>);
static_assert(names_variant<WorkflowErrorKind::NoHandler, NoHandler>);
static_assert(names_variant<WorkflowErrorKind::Timeout, Timeout>);
static_assert(names_variant<WorkflowErrorKind::StepFailed, StepFailed>);
static_assert(names_variant<WorkflowErrorKind::ChannelClosed, ChannelClosed>);
static_assert(names_variant<WorkflowErrorKind::ValidationFailed, ValidationFailed>);
static_assert(names_variant<WorkflowErrorKind::Context, Context>);
static_assert(names_variant<WorkflowErrorKind::Serialization, Serialization>);
static_assert(names_variant<WorkflowErrorKind::BinarySerialization, BinarySerialization>);
static_assert(names_variant<WorkflowErrorKind::SnapshotVersionMismatch, SnapshotVersionMismatch>);
static_assert(names_variant<WorkflowErrorKind::Paused, Paused>);
static_assert(names_variant<WorkflowErrorKind::InputRequired, InputRequired>);
static_assert(names_variant<WorkflowErrorKind::SessionRefsNotSerializable, SessionRefsNotSerializable>);
static_assert(names_variant<WorkflowErrorKind::UnknownStep, UnknownStep>);
static_assert(names_variant<WorkflowErrorKind::Other, Other>);
static_assert(names_variant<WorkflowErrorKind::StepTimeout, StepTimeout>);
static_assert(names_variant<WorkflowErrorKind::SubWorkflowFailed, SubWorkflowFailed>);
}  // namespace workflow_error

/// An engine failure: a kind, its fields and its fixed display text (`what()`). Copyable and safe to move
/// between threads; a failure kept as data is a WorkflowError value.
class WorkflowError : public Error {
 public:
  static WorkflowError event_downcast_failed(std::string_view expected, std::string got);
  static WorkflowError no_handler(std::string event_type);
  static WorkflowError timeout(std::chrono::nanoseconds elapsed);
  /// `source` is the step's error; any exception type (a WorkflowError too).
  static WorkflowError step_failed(std::string step_name, std::exception_ptr source);
  static WorkflowError channel_closed();
  static WorkflowError validation_failed(std::string message);
  static WorkflowError context(std::string message);
  static WorkflowError serialization(std::string message, std::uint64_t line, std::uint64_t column,
                                     std::exception_ptr json_error = nullptr);
  static WorkflowError binary_serialization(std::string message);
  static WorkflowError snapshot_version_mismatch(std::uint32_t snapshot, std::uint32_t supported);
  static WorkflowError paused();
  static WorkflowError input_required(std::string request_id, std::string prompt, codec::Json metadata);
  static WorkflowError session_refs_not_serializable(std::vector<std::string> keys);
  static WorkflowError unknown_step(std::string step_id);
  static WorkflowError other(std::exception_ptr error);
  static WorkflowError step_timeout(std::string step_name, std::uint64_t elapsed_ms);
  static WorkflowError sub_workflow_failed(std::string step_name, std::string message);

  WorkflowErrorKind kind() const noexcept { return static_cast<WorkflowErrorKind>(details_.index()); }
  const workflow_error::Details& details() const noexcept { return details_; }
  /// The fields of variant T, or nullptr when the error is another variant.
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&details_); }

  /// The cause: a StepFailed's source, a Serialization's JSON error, an Other's own cause; else null.
  std::exception_ptr source() const;

  /// The debug form for logs: "ChannelClosed", "ValidationFailed(\"m\")", "StepTimeout { step_name: .. }".
  std::string debug(bool alternate = false) const;

  /// The variant's name, e.g. "NoHandler".
  static std::string_view kind_name(WorkflowErrorKind kind) noexcept;

 private:
  explicit WorkflowError(workflow_error::Details details);
  workflow_error::Details details_;
};

/// The display text of any exception held in `error` (what() for std::exception, a fixed text otherwise).
std::string exception_text(const std::exception_ptr& error);

/// Wraps the exception in flight as a WorkflowError: itself when it is one, else `Other`.
WorkflowError current_exception_as_workflow_error();

}  // namespace ploven::engine
