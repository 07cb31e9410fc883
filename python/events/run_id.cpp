/*
 * Resolves the `run_id` argument the event constructors share, so an event has an id even when its
 * caller gives none.
 */
#include "python/events/run_id.h"

#include <string>

#include "python/argument_checks.h"
#include "python/bind/error.h"
#include "python/record_values.h"

namespace ploven::py {

codec::Uuid run_id_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return codec::Uuid::new_v4();
  const std::string text = text_argument(value, "run_id");
  return parse_uuid(text, "invalid run_id: ");
}

}  // namespace ploven::py
