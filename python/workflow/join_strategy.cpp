/*
 * Exposes the engine's join strategies to Python as one enum, with conversions in both directions
 * that go through the enumerator's integer value.
 */
#include "python/workflow/join_strategy.h"

#include "python/registry.h"

namespace ploven::py {

namespace {

const EnumSpec& join_strategy_spec() {
  // Built on the first call, so the slot below can be constructed in any static-initialisation
  // order. The values are the engine's own enumerators, which is what lets the plain casts in the
  // two conversions round-trip.
  static const EnumSpec spec{"JoinStrategy",
                             "How to join the results of parallel branches.\n\n"
                             "WaitAll: Wait for all branches to complete and collect all results.\n"
                             "FirstCompletes: Return as soon as the first branch completes; cancel the rest.",
                             {{"WaitAll", static_cast<std::int64_t>(engine::JoinStrategy::WaitAll)},
                              {"FirstCompletes", static_cast<std::int64_t>(engine::JoinStrategy::FirstCompletes)}},
                             /*equals_int=*/true};
  return spec;
}

}  // namespace

EnumSlot join_strategy_type(&join_strategy_spec);

engine::JoinStrategy extract_join_strategy(PyObject* value, ArgName where) {
  return static_cast<engine::JoinStrategy>(join_strategy_type.value_of(value, where));
}

Ref join_strategy_member(engine::JoinStrategy strategy) {
  return join_strategy_type.member(static_cast<std::int64_t>(strategy));
}

void add_join_strategy_enum(PyObject* module) { module_add_enum(module, join_strategy_type); }

}  // namespace ploven::py
