/*
 * Raises the peer exception from C++ code and teaches the shared error conversion to give both
 * peer error types, the engine's and the classes' own, the same Python type.
 */
#include "python/peer/error.h"

#include "peer/error.h"
#include "python/bind/error.h"

namespace ploven::py {

ExceptionSlot peer_exception = subsystem_exception("ploven.PeerException");

void throw_peer_error(const std::string& message) {
  set_error_text(peer_exception.get(), message);
  throw_python_error();
}

void register_peer_error_conversion() {
  register_error_converter([](const std::exception& error) {
    if (dynamic_cast<const peer::PeerError*>(&error) == nullptr &&
        dynamic_cast<const PeerClassError*>(&error) == nullptr) {
      // Any other exception type is declined untouched.
      return false;
    }
    set_error_text(peer_exception.get(), error_message(error));
    return true;
  });
}

}  // namespace ploven::py
