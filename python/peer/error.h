#pragma once
// `PeerError`: the Python exception of every peer failure. Its one argument is the engine peer error's
// display text, or a fixed text of the peer classes ("server already consumed by serve()").

#include "python/error.h"

namespace ploven::py {

/// "ploven.PeerException", a direct subclass of `PlovenError`, added to the module as `PeerError`.
extern ExceptionSlot peer_exception;

/// A peer failure whose whole text is fixed by the peer classes, with none of the engine error's prefixes
/// ("server already consumed by serve()"); it reaches Python as `PeerError` with exactly that text.
class PeerClassError : public Error {
 public:
  using Error::Error;
};

/// Raises `PeerError` with `message` (thrown as PythonError).
[[noreturn]] void throw_peer_error(const std::string& message);

/// Makes every `peer::PeerError` that reaches Python a `PeerError` with its display text. Once per
/// process, during module set-up; interpreter lock held.
void register_peer_error_conversion();

}  // namespace ploven::py
