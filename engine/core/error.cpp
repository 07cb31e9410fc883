/*
 * Builds the engine's errors and renders them in two ways: a display text for users and a debug
 * form for logs. Each factory fills one variant struct and passes it to the private constructor,
 * which computes the display text once and keeps the struct for later queries. Causes travel as
 * exception pointers, which the helpers open by rethrowing and catching them. The index of the
 * variant held ties everything together: it gives the kind, and the kind picks the name that the
 * debug form starts with.
 */
#include "engine/core/error.h"

#include <utility>

#include "engine/core/debug_text.h"
#include "platform/codec/duration.h"

namespace ploven::engine {

namespace we = workflow_error;

// An exception_ptr can't be inspected directly, so the exception is rethrown and caught here. A
// null pointer and an exception not derived from std::exception give the same fixed text.
std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

/// The cause an exception reports itself: the exception nested inside it, if any.
std::exception_ptr nested_cause(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null has to be handled before the
  // try.
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& nested) {
    // Reached for exceptions that also derive from std::nested_exception, as those thrown by
    // std::throw_with_nested do. The pointer is null when no exception was being handled as the
    // outer one was built, which callers read as the end of the chain.
    return nested.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

// The visitor has one overload per variant and no generic fallback, so a variant added to Details
// without a text here fails to compile.
std::string display(const we::Details& details) {
  struct Visitor {
    std::string operator()(const we::EventDowncastFailed& e) const {
      return "event downcast failed: expected " + std::string(e.expected) + ", got " + e.got;
    }
    std::string operator()(const we::NoHandler& e) const { return "no handler for event type: " + e.event_type; }
    std::string operator()(const we::Timeout& e) const {
      return "workflow timed out after " + codec::format_duration(e.elapsed);
    }
    std::string operator()(const we::StepFailed& e) const {
      return "step '" + e.step_name + "' failed: " + exception_text(e.source);
    }
    std::string operator()(const we::ChannelClosed&) const { return "internal channel closed"; }
    std::string operator()(const we::ValidationFailed& e) const { return "workflow validation failed: " + e.message; }
    std::string operator()(const we::Context& e) const { return "context error: " + e.message; }
    std::string operator()(const we::Serialization& e) const {
      std::string text = "serialization error: " + e.message;
      if (e.line != 0) text += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
      return text;
    }
    std::string operator()(const we::BinarySerialization& e) const { return "binary serialization error: " + e.message; }
    std::string operator()(const we::SnapshotVersionMismatch& e) const {
      return "snapshot version " + std::to_string(e.snapshot) + " is newer than supported version " +
             std::to_string(e.supported);
    }
    std::string operator()(const we::Paused&) const { return "workflow paused"; }
    std::string operator()(const we::InputRequired& e) const {
      // Only the request id is shown; the prompt and metadata appear in debug() and are reachable
      // through details().
      return "workflow paused for input: request_id=" + e.request_id;
    }
    std::string operator()(const we::SessionRefsNotSerializable& e) const {
      std::string text = "session refs cannot be serialized for snapshot: ";
      append_debug_text_list(text, e.keys);
      return text;
    }
    std::string operator()(const we::UnknownStep& e) const {
      return "unknown step id `" + e.step_id + "` \u2014 not found in step deserializer registry";
    }
    std::string operator()(const we::Other& e) const { return exception_text(e.error); }
    std::string operator()(const we::StepTimeout& e) const {
      return "step '" + e.step_name + "' timed out after " + std::to_string(e.elapsed_ms) + "ms";
    }
    std::string operator()(const we::SubWorkflowFailed& e) const {
      return "sub-workflow '" + e.step_name + "' failed: " + e.message;
    }
  };
  return std::visit(Visitor{}, details);
}

std::string quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace

// The base class is initialized before the member, so display() reads the details while they are
// still intact and the move comes after. The text is fixed from then on.
WorkflowError::WorkflowError(we::Details details) : Error(display(details)), details_(std::move(details)) {}

// `expected` is stored as a view, and debug() reads it again later, so its text must outlive the
// error and every copy of it. `got` is owned.
WorkflowError WorkflowError::event_downcast_failed(std::string_view expected, std::string got) {
  return WorkflowError(we::EventDowncastFailed{expected, std::move(got)});
}
WorkflowError WorkflowError::no_handler(std::string event_type) {
  return WorkflowError(we::NoHandler{std::move(event_type)});
}
WorkflowError WorkflowError::timeout(std::chrono::nanoseconds elapsed) { return WorkflowError(we::Timeout{elapsed}); }
WorkflowError WorkflowError::step_failed(std::string step_name, std::exception_ptr source) {
  return WorkflowError(we::StepFailed{std::move(step_name), std::move(source)});
}
WorkflowError WorkflowError::channel_closed() { return WorkflowError(we::ChannelClosed{}); }
WorkflowError WorkflowError::validation_failed(std::string message) {
  return WorkflowError(we::ValidationFailed{std::move(message)});
}
WorkflowError WorkflowError::context(std::string message) { return WorkflowError(we::Context{std::move(message)}); }
// The message should not contain the position, because display() appends line and column and they
// would otherwise show twice.
WorkflowError WorkflowError::serialization(std::string message, std::uint64_t line, std::uint64_t column,
                                           std::exception_ptr json_error) {
  return WorkflowError(we::Serialization{std::move(message), line, column, std::move(json_error)});
}
WorkflowError WorkflowError::binary_serialization(std::string message) {
  return WorkflowError(we::BinarySerialization{std::move(message)});
}
WorkflowError WorkflowError::snapshot_version_mismatch(std::uint32_t snapshot, std::uint32_t supported) {
  return WorkflowError(we::SnapshotVersionMismatch{snapshot, supported});
}
WorkflowError WorkflowError::paused() { return WorkflowError(we::Paused{}); }
WorkflowError WorkflowError::input_required(std::string request_id, std::string prompt, codec::Json metadata) {
  return WorkflowError(we::InputRequired{std::move(request_id), std::move(prompt), std::move(metadata)});
}
WorkflowError WorkflowError::session_refs_not_serializable(std::vector<std::string> keys) {
  return WorkflowError(we::SessionRefsNotSerializable{std::move(keys)});
}
WorkflowError WorkflowError::unknown_step(std::string step_id) {
  return WorkflowError(we::UnknownStep{std::move(step_id)});
}
WorkflowError WorkflowError::other(std::exception_ptr error) { return WorkflowError(we::Other{std::move(error)}); }
WorkflowError WorkflowError::step_timeout(std::string step_name, std::uint64_t elapsed_ms) {
  return WorkflowError(we::StepTimeout{std::move(step_name), elapsed_ms});
}
// Keeps the failure as text only, so source() has no cause to give for this kind.
WorkflowError WorkflowError::sub_workflow_failed(std::string step_name, std::string message) {
  return WorkflowError(we::SubWorkflowFailed{std::move(step_name), std::move(message)});
}

std::exception_ptr WorkflowError::source() const {
  if (const auto* e = get_if<we::StepFailed>()) return e->source;
  if (const auto* e = get_if<we::Serialization>()) return e->error;
  // The wrapper already displays the wrapped error's text, so returning that error as the cause
  // would report it twice. If A is wrapped and has B nested inside it, the result is B; if A has
  // nothing nested, it is null.
  if (const auto* e = get_if<we::Other>()) return nested_cause(e->error);
  return nullptr;
}

std::string_view WorkflowError::kind_name(WorkflowErrorKind kind) noexcept {
  static constexpr std::string_view names[] = {
      "EventDowncastFailed", "NoHandler", "Timeout", "StepFailed", "ChannelClosed", "ValidationFailed",
      "Context", "Serialization", "BinarySerialization", "SnapshotVersionMismatch", "Paused", "InputRequired",
      "SessionRefsNotSerializable", "UnknownStep", "Other", "StepTimeout", "SubWorkflowFailed"};
  // This checks the count alone, not the order: a new kind needs its name at the same position as
  // in the enum.
  static_assert(std::size(names) == std::variant_size_v<we::Details>, "one name per kind, in the kinds' order");
  return names[static_cast<std::size_t>(kind)];
}

namespace {

// The fields of the kinds written in struct form, in the order they are shown.
void debug_fields(DebugStruct& s, const we::EventDowncastFailed& e) {
  // field() returns the shared output buffer, so each value must be appended completely before the
  // next field is started.
  append_debug_quoted(s.field("expected"), e.expected);
  append_debug_quoted(s.field("got"), e.got);
}
void debug_fields(DebugStruct& s, const we::NoHandler& e) { append_debug_quoted(s.field("event_type"), e.event_type); }
void debug_fields(DebugStruct& s, const we::Timeout& e) { s.field("elapsed") += codec::format_duration(e.elapsed); }
void debug_fields(DebugStruct& s, const we::StepFailed& e) {
  append_debug_quoted(s.field("step_name"), e.step_name);
  // Shows the source's own text without walking its nested causes, unlike the Other kind, which
  // goes through debug_causes().
  append_debug_quoted(s.field("source"), exception_text(e.source));
}
void debug_fields(DebugStruct& s, const we::SnapshotVersionMismatch& e) {
  s.field("snapshot") += std::to_string(e.snapshot);
  s.field("supported") += std::to_string(e.supported);
}
void debug_fields(DebugStruct& s, const we::InputRequired& e) {
  append_debug_quoted(s.field("request_id"), e.request_id);
  append_debug_quoted(s.field("prompt"), e.prompt);
  s.field("metadata") += e.metadata.debug();
}
void debug_fields(DebugStruct& s, const we::SessionRefsNotSerializable& e) { append_debug_text_list(s.field("keys"), e.keys); }
void debug_fields(DebugStruct& s, const we::UnknownStep& e) { append_debug_quoted(s.field("step_id"), e.step_id); }
void debug_fields(DebugStruct& s, const we::StepTimeout& e) {
  append_debug_quoted(s.field("step_name"), e.step_name);
  s.field("elapsed_ms") += std::to_string(e.elapsed_ms);
}
void debug_fields(DebugStruct& s, const we::SubWorkflowFailed& e) {
  append_debug_quoted(s.field("step_name"), e.step_name);
  append_debug_quoted(s.field("message"), e.message);
}

// An exception's text and those of the causes nested in it, each quoted.
std::string debug_causes(const std::exception_ptr& error) {
  // Walks from the outermost exception inwards until one has no nested cause. With "b" nested in
  // "a" the result is "a", caused by: "b", quotes included.
  std::string text = quoted(exception_text(error));
  for (auto cause = nested_cause(error); cause; cause = nested_cause(cause)) {
    text += ", caused by: " + quoted(exception_text(cause));
  }
  return text;
}

}  // namespace

// The kind decides the shape: a bare name, a name with one value in parentheses, or a structure
// with named fields. `alternate` affects only the last.
std::string WorkflowError::debug(bool alternate) const {
  std::string out;
  const std::string_view name = kind_name(kind());
  auto tuple = [&](std::string value) {
    out += name;
    out += '(';
    out += value;
    out += ')';
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // if constexpr discards the branches that don't apply to T, which lets the others use
        // members such as e.message that T may lack.
        if constexpr (std::is_same_v<T, we::ChannelClosed> || std::is_same_v<T, we::Paused>) {
          out += name;
        } else if constexpr (std::is_same_v<T, we::ValidationFailed> || std::is_same_v<T, we::Context> ||
                             std::is_same_v<T, we::BinarySerialization>) {
          tuple(quoted(e.message));
        } else if constexpr (std::is_same_v<T, we::Serialization>) {
          // The position is printed even when it is 0, unlike in the display text: message "x"
          // without a position gives Serialization(Error("x", line: 0, column: 0)).
          tuple("Error(" + quoted(e.message) + ", line: " + std::to_string(e.line) +
                ", column: " + std::to_string(e.column) + ")");
        } else if constexpr (std::is_same_v<T, we::Other>) {
          tuple(debug_causes(e.error));
        } else {
          // Every remaining kind lands here and needs its own debug_fields overload, or the call
          // does not compile.
          DebugStruct s(out, name, alternate);
          debug_fields(s, e);
          s.finish();
        }
      },
      details_);
  return out;
}

WorkflowError current_exception_as_workflow_error() {
  try {
    // A bare throw rethrows the exception being handled, so this must be called from within a
    // catch block, directly or through a function called there. With no exception in flight, it
    // ends the process through std::terminate.
    throw;
  } catch (const WorkflowError& e) {
    return e;
  } catch (...) {
    // Holding the exception itself rather than its text keeps its type and nested causes available
    // to source() and debug().
    return WorkflowError::other(std::current_exception());
  }
}

}  // namespace ploven::engine
