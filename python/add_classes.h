#pragma once
// Adding a group of classes to the module in one call. Interpreter lock held.

#include <initializer_list>

#include "python/registry.h"

namespace ploven::py {

/// `module_add_class` for each slot, in the order given.
inline void module_add_classes(PyObject* module, std::initializer_list<TypeSlot*> slots) {
  for (TypeSlot* slot : slots) module_add_class(module, *slot);
}

}  // namespace ploven::py
