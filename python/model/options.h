#pragma once
// Per-request options (`ModelOptions`) and the one request builder every Python method that sends a chat
// request uses: Python messages and options to an engine `ModelRequest`, and back (the options of an engine
// request, for Python middleware and subclasses). Interpreter lock held.

#include <memory>
#include <optional>
#include <vector>

#include "llm/types/request.h"
#include "python/bind/class.h"
#include "python/types/record.h"

namespace ploven::py {

/// A Python object held by a record as it was given (the very object is handed back). Copies share it;
/// may be dropped on any thread.
struct HeldObject {
  std::shared_ptr<const Ref> object;
  friend bool operator==(const HeldObject& a, const HeldObject& b) {
    return (a.object ? a.object->get() : nullptr) == (b.object ? b.object->get() : nullptr);
  }
};

template <>
struct PyConv<HeldObject> {
  static HeldObject from_py(PyObject* value, ArgName) { return {std::make_shared<const Ref>(Ref::borrow(value))}; }
  static Ref to_py(const HeldObject& value) { return value.object ? value.object->clone() : none(); }
  static stub::Type stub_argument() { return stub::object(); }
  static stub::Type stub_value() { return stub::any(); }
};

/// One entry of `ModelOptions.tools`: the object given (a `ToolDef`, or a `ToolDefinition`), handed back
/// as it is, and the engine definition read from it when it was given.
struct ToolOption {
  HeldObject object;
  llm::ToolDefinition definition;
  friend bool operator==(const ToolOption&, const ToolOption&) = default;
};

template <>
struct PyConv<ToolOption> {
  /// A `ToolDef` or a `ToolDefinition`; TypeError naming `ToolDef` for anything else.
  static ToolOption from_py(PyObject* value, ArgName where);
  static Ref to_py(const ToolOption& value) { return value.object.object->clone(); }
  static stub::Type stub_argument() { return stub::union_of({stub::own("ToolDef"), stub::own("ToolDefinition")}); }
  static stub::Type stub_value() { return stub_argument(); }
};

/// What a `ModelOptions` holds.
struct ModelOptionsValue {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> top_p;
  std::optional<std::string> model;
  std::optional<std::vector<ToolOption>> tools;
  std::optional<HeldObject> response_format;
  std::optional<HeldObject> tool_choice;
  friend bool operator==(const ModelOptionsValue&, const ModelOptionsValue&) = default;
};

extern TypeSlot model_options_type;

template <>
struct PyConv<ModelOptionsValue> : InstanceConv<ModelOptionsValue, model_options_type, "ModelOptions"> {};

/// The request of `messages` (a sequence of `ChatMessage`, not a str) and `options` (a `ModelOptions`,
/// None or nullptr): messages copied in order, the options' values, tools, and `response_format` and
/// `tool_choice` through `py_to_json`. Argument errors name `messages` and `options` (`function` as in
/// `ArgName`); a conversion failure is raised as it comes.
llm::ModelRequest build_model_request(PyObject* messages, PyObject* options, const char* function = nullptr);
/// The checks `build_model_request` makes before it reads an option's value: the messages converted and
/// `options` None or a ModelOptions. For a call that must refuse after those checks and before any value
/// conversion can fail.
void check_model_arguments(PyObject* messages, PyObject* options, const char* function = nullptr);
/// The settings of `options` (a ModelOptions or None) set on `request`, as `build_model_request` sets them.
void apply_model_options(llm::ModelRequest& request, PyObject* options, const char* function = nullptr);

/// A new `ModelOptions` with the options of `request`, or None when it carries none of temperature,
/// max_tokens, top_p, model, tool_choice, response_format and tools. Its tools are new `ToolDef`s
/// (no handler, not exit tools).
Ref model_options_from_request(const llm::ModelRequest& request);

/// The stub record of `complete(messages, options=None)`, the chat completion of every model-like class:
/// a coroutine resolving to a `ModelResponse`.
stub::Record complete_stub_record();

/// The stub record of `stream(messages, on_chunk, options=None)`, the streaming completion of a model-like
/// class whose callback has the type `on_chunk` and whose call returns `result`.
stub::Record stream_stub_record(stub::Type on_chunk, stub::Type result);

/// Adds `ModelOptions`.
void add_model_options_entry(PyObject* module);

}  // namespace ploven::py
