/*
 * Adds the persistence area to a module: the checkpoint record classes first, then the three store
 * classes, and last the exception under the name `PersistError`.
 */
#include "python/persist/module.h"

#include "python/add_classes.h"
#include "python/persist/checkpoint.h"
#include "python/persist/error.h"
#include "python/persist/stores.h"
#include "python/registry.h"

namespace ploven::py {

void add_persist_entries(PyObject* module) {
  add_checkpoint_classes(module);
  module_add_classes(module, {&checkpoint_store_type, &embedded_db_store_type, &valkey_store_type});
  module_add_exception(module, "PersistError", persist_exception);
}

}  // namespace ploven::py
