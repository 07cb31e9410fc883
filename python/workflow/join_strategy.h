#pragma once
// `JoinStrategy`: how the branches of a parallel step or stage are joined. Shared by parallel
// sub-workflow steps and parallel pipeline stages. Interpreter lock held.

#include "engine/definition/step.h"
#include "python/bind/class.h"

namespace ploven::py {

extern EnumSlot join_strategy_type;

/// The strategy a `JoinStrategy` argument names; TypeError naming `where` otherwise.
engine::JoinStrategy extract_join_strategy(PyObject* value, ArgName where);
/// The shared member for `strategy` (a new reference to it).
Ref join_strategy_member(engine::JoinStrategy strategy);

/// Adds `JoinStrategy` to the module.
void add_join_strategy_enum(PyObject* module);

}  // namespace ploven::py
