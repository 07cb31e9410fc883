/*
 * Creates the slot for the persistence exception and routes engine persistence errors into it for
 * Python callers.
 */
#include "python/persist/error.h"

#include "persist/error.h"
#include "python/bind/error.h"

namespace ploven::py {

ExceptionSlot persist_exception = subsystem_exception("ploven.PersistException");

void register_persist_error_conversion() { register_subsystem_error<persist::PersistError>(persist_exception); }

}  // namespace ploven::py
