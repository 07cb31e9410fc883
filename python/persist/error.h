#pragma once
// `PersistError`: the Python exception of every checkpoint-store failure. Its one argument is the
// persistence error's full display text ("database error: ...", "redis error: ...").

#include "python/error.h"

namespace ploven::py {

/// "ploven.PersistException", a direct subclass of `PlovenError`, added to the module as
/// `PersistError`. Made on first request; thread-safe.
extern ExceptionSlot persist_exception;

/// Makes every `persist::PersistError` that reaches Python a `PersistError` with its display text.
/// Once per process, during module set-up; interpreter lock held.
void register_persist_error_conversion();

}  // namespace ploven::py
