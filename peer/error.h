#pragma once
// PeerError: the one error of the peer clients, the serving loop and the TLS loaders. `what()` is the
// display text: the variant's fixed prefix and the detail.

#include <cstdint>
#include <string>

#include "net/compact.h"
#include "platform/core/error.h"

namespace ploven::peer {

enum class PeerErrorKind : std::uint8_t { Encoding, Transport, EnvelopeVersion, Workflow, Tls, UnknownStep };

/// A failure of a peer operation. Copyable; returned or thrown, never retried by the code that makes it.
class PeerError : public Error {
 public:
  static PeerError encoding(net::CompactErrorKind kind);
  static PeerError transport(std::string detail);
  static PeerError envelope_version(std::uint32_t received, std::uint32_t supported);
  static PeerError workflow(std::string detail);
  static PeerError tls(std::string detail);
  static PeerError unknown_step(std::string step_id);

  PeerErrorKind kind() const noexcept { return kind_; }

 private:
  PeerError(PeerErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  PeerErrorKind kind_;
};

}  // namespace ploven::peer
