#include "python/persist/error.h"

#include "persist/error.h"
#include "python/bind/error.h"

namespace ploven::py {

ExceptionSlot persist_exception = subsystem_exception("ploven.PersistException");

void register_persist_error_conversion() {
  register_error_converter([](const std::exception& error) {
    const auto* persist_error = dynamic_cast<const persist::PersistError*>(&error);
    if (persist_error == nullptr) return false;
    PyErr_SetString(persist_exception.get(), persist_error->what());
    return true;
  });
}

}  // namespace ploven::py
