#include "peer/error.h"

namespace ploven::peer {

PeerError PeerError::encoding(net::CompactErrorKind kind) {
  return PeerError(PeerErrorKind::Encoding, "compact encoding failed: " + std::string(net::describe(kind)));
}
PeerError PeerError::transport(std::string detail) {
  return PeerError(PeerErrorKind::Transport, "conduit transport error: " + detail);
}
PeerError PeerError::envelope_version(std::uint32_t received, std::uint32_t supported) {
  return PeerError(PeerErrorKind::EnvelopeVersion, "envelope version " + std::to_string(received) +
                                                       " is newer than supported " + std::to_string(supported));
}
PeerError PeerError::workflow(std::string detail) {
  return PeerError(PeerErrorKind::Workflow, "ploven workflow error: " + detail);
}
PeerError PeerError::tls(std::string detail) { return PeerError(PeerErrorKind::Tls, "TLS configuration error: " + detail); }
PeerError PeerError::unknown_step(std::string step_id) {
  return PeerError(PeerErrorKind::UnknownStep, "unknown step id `" + step_id + "`");
}

}  // namespace ploven::peer
