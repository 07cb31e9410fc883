#pragma once
// The Python prompt classes: PromptTemplate, TemplateRole, PromptRegistry and PromptFile, and the
// PromptError exception every error of the prompts component becomes. Interpreter lock held.

#include "python/bind/class.h"
#include "python/error.h"

namespace ploven::py {

extern ExceptionSlot prompt_exception;
extern TypeSlot prompt_template_type;
extern TypeSlot prompt_registry_type;
extern TypeSlot prompt_file_type;
extern EnumSlot template_role_type;

/// Adds the four classes and the module attribute PromptError.
void add_prompt_entries(PyObject* module);
/// Registers the conversion of prompts::PromptError into PromptError.
void register_prompt_error_conversion();

}  // namespace ploven::py
