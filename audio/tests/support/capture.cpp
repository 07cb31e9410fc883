#include "audio/tests/support.h"

#include "platform/tracing/testing_gtest.h"

namespace ploven::audio::testing {

// One capture for the binary (installed once, before the tests run), emptied as each test starts.
const std::shared_ptr<tracing::Capture> kCapture =
    tracing::install_capture_per_test("ploven_audio=warn,ploven_audio_stt=info");

const std::shared_ptr<tracing::Capture>& capture() { return kCapture; }

}  // namespace ploven::audio::testing
