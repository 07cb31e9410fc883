#pragma once
// Pickles that this process made, and only those, are ever loaded again. Every pickle the module writes
// (a pickled state value, a pickled-value marker) is sealed: the pickle bytes, then their HMAC-SHA256
// under the process's pickle key, then a fixed tag. `pickle.loads` ignores what follows a pickle's end,
// so a sealed payload still loads with plain `pickle.loads`; the module itself loads a payload only when
// its seal verifies, so data forged or altered outside the process cannot run code through a pickle.
//
// The key is the UTF-8 text of the environment variable PLOVEN_PICKLE_KEY when it is set and not
// empty, else 32 random bytes drawn once per process. Processes that resume each other's pickled values
// must share the variable.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "python/bind/ref.h"

namespace ploven::py {

/// The environment variable holding the pickle key.
inline constexpr const char* kPickleKeyVariable = "PLOVEN_PICKLE_KEY";

/// `pickle` followed by its seal. Thread-safe; needs no interpreter lock.
std::vector<std::uint8_t> seal_pickle(std::vector<std::uint8_t> pickle);

/// The pickle inside `sealed` when its seal verifies under this process's key, else nullopt (a payload
/// without a seal, one sealed under another key, or one altered since). Thread-safe; no lock needed.
std::optional<std::span<const std::uint8_t>> verified_pickle(std::span<const std::uint8_t> sealed);

/// `pickle.dumps(value)`, sealed. Interpreter lock held; throws PythonError with whatever the import of
/// `pickle` or `dumps` raised, or TypeError when `dumps` returns something without a byte buffer.
std::vector<std::uint8_t> pickle_and_seal(PyObject* value);

/// `pickle.dumps(value)`, sealed, or nullopt when `dumps` raises (its error is cleared). Interpreter lock
/// held; throws PythonError when `pickle` cannot be imported or `dumps` returns no byte buffer.
std::optional<std::vector<std::uint8_t>> pickle_and_seal_if_picklable(PyObject* value);

/// `pickle.loads` of a verified pickle. Interpreter lock held; throws PythonError with whatever the
/// import of `pickle` or `loads` raised.
Ref load_pickle(std::span<const std::uint8_t> pickle);

}  // namespace ploven::py
