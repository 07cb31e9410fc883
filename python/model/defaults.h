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

/// The bag held by a `ProviderDefaults` argument, or a TypeError naming it.
const PyCompletionDefaults& provider_defaults_value(PyObject* value, ArgName where);

/// Adds the twelve bag classes and `LlmProviderDefaults`.
void add_provider_defaults_entries(PyObject* module);

}  // namespace ploven::py
