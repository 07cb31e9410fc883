#include "python/persist/module.h"

#include "python/persist/checkpoint.h"
#include "python/persist/error.h"
#include "python/persist/stores.h"
#include "python/registry.h"

namespace ploven::py {

void add_persist_entries(PyObject* module) {
  add_checkpoint_classes(module);
  module_add_class(module, checkpoint_store_type);
  module_add_class(module, embedded_db_store_type);
  module_add_class(module, valkey_store_type);
  module_add_exception(module, "PersistError", persist_exception);
}

}  // namespace ploven::py
