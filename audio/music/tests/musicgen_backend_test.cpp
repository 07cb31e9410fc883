// The MusicGen and AudioGen backends' engine side: identities, request checks and, in builds without the
// libtorch backend, the engine-unavailable answer before anything is fetched.

#include <gtest/gtest.h>

#include "audio/music/musicgen.h"
#include "local/torch/backend.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {
namespace {

TEST(MusicGenBackend, IdentitiesAndVariants) {
  EXPECT_EQ(MusicGenBackend::create("large")->id(), "musicgen-large");
  EXPECT_EQ(MusicGenBackend::create("small")->provider_kind(), "music");
  EXPECT_THROW(MusicGenBackend::create("xl"), std::invalid_argument);
  TokenModelSource other;
  other.repo_id = "org/other";
  // Pointing the source at another repository does not change the id, which stays that of the
  // medium model.
  EXPECT_EQ(AudioGenBackend::create(other)->id(), "audiogen-medium");
  const auto small = music::MusicGenModelConfig::musicgen("small");
  EXPECT_EQ(small.decoder.hidden_size, 1024);
  EXPECT_EQ(small.audio_encoder.hop_length(), 640);
  const auto sfx = music::MusicGenModelConfig::audiogen();
  EXPECT_EQ(sfx.audio_encoder.hop_length(), 320);
  EXPECT_EQ(sfx.decoder.num_hidden_layers, 48);
}

TEST(MusicGenBackend, RequestChecksInOrder) {
  auto backend = MusicGenBackend::create("small");
  // Returns an empty string for an accepted request and the error text for a refused one. An
  // exception of another type escapes and fails the test.
  auto message = [&](const std::string& prompt, float duration) -> std::string {
    try {
      backend->validate_request(prompt, duration);
      return "";
    } catch (const AudioError& error) {
      EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Music, AudioError::Kind::InvalidInput}));
      return error.what();
    }
  };
  // A no-break space counts as blank here, as do the plain space and the newline.
  EXPECT_EQ(message("\u00a0 \n", 1.0f), "invalid input: prompt is empty");
  // Both arguments are bad, and the answer names the prompt, so the prompt is checked before the
  // duration.
  EXPECT_EQ(message("", -1.0f), "invalid input: prompt is empty");
  EXPECT_EQ(message("x", INFINITY), "invalid input: duration_seconds must be positive and finite, got inf");
  // 75 s breaks both limits and reports the 60 s one, so that check comes first; 30.5 s passes it
  // and meets the configured cap of 30 s, which is itself allowed.
  EXPECT_EQ(message("x", 75.0f), "invalid input: max 60s for MusicGen (got 75s)");
  EXPECT_EQ(message("x", 30.5f), "invalid input: requested duration 30.5s exceeds configured cap 30s");
  EXPECT_EQ(message("x", 30.0f), "");
  // The literal rounds to the smallest positive float, so the lower bound is simply above zero.
  EXPECT_EQ(message("x", 1e-45f), "");
}

TEST(MusicGenBackend, WithoutTheEngineLoadFailsBeforeAnyFetch) {
  if (local::torch::available()) GTEST_SKIP() << "the libtorch backend is built";
  TokenModelSource source;
  source.hub_endpoint = "http://127.0.0.1:9";  // never reached
  auto backend = MusicGenBackend::create("small", source);
  rt::Runtime runtime;
  try {
    // Generating reports the missing engine as a Music error, whereas load() below wraps the same
    // text as a Lifecycle error with an "io: " prefix.
    runtime.block_on(backend->generate_music("piano", 1.0f));
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Music, AudioError::Kind::Unavailable}));
  }
  try {
    runtime.block_on(backend->load());
    FAIL();
  } catch (const AudioError& error) {
    EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Lifecycle, AudioError::Kind::Io}));
    EXPECT_EQ(std::string(error.what()), "io: " + std::string(AudioError::music_engine_unavailable().what()));
  }
  // A failed load must not leave the backend marked as loaded.
  EXPECT_FALSE(runtime.block_on(backend->is_loaded()));
}

}  // namespace
}  // namespace ploven::audio
