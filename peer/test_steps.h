#pragma once
// Native steps that the test suites register to drive a peer server end to end (the step registry takes
// native builders only). Registering them has no other effect on the process.

namespace ploven::peer {

/// Registers, once per process: "ploven.test.peer.echo" (stops with its input), "ploven.test.peer.fail"
/// (fails), "ploven.test.peer.slow" (waits `sleep_ms` of its input, then stops with it) and
/// "ploven.test.peer.store" (stores the text `value` of its input as bytes by reference, type tag
/// "ploven.test.bytes", and stops with the key's text).
void register_peer_test_steps();

}  // namespace ploven::peer
