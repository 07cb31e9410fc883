#pragma once
// The abstract model bases that Python code subclasses: LocalModel, ModelRegistry, ImageModel, Tool and
// StructuredOutput. Each method raises NotImplementedError until a subclass overrides it. Interpreter lock
// held.

#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot local_model_type;
extern TypeSlot model_registry_type;
extern TypeSlot image_model_type;
extern TypeSlot tool_base_type;
extern TypeSlot structured_output_type;
extern TypeSlot structured_response_type;

/// Adds Tool, LocalModel, StructuredOutput, StructuredResponse, ModelRegistry and ImageModel.
void add_abstract_model_bases(PyObject* module);

}  // namespace ploven::py
