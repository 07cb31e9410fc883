// The whisper.cpp backend built without whisper.cpp: options are still checked, files are still read
// first, and a load says the engine is missing.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/stt/whispercpp.h"
#include "audio/wav/wav.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {
namespace {

TEST(WhisperCppUnavailable, LoadAndTranscribeSayTheEngineIsMissing) {
  auto backend = WhisperCppBackend::create({});
  try {
    rt::block_on(backend->load());
    FAIL() << "load succeeded";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("backend error: STT engine not available: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));

  const auto dir = std::filesystem::temp_directory_path() / ("audio-unavailable-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = encode_wav_pcm16(std::vector<float>(160, 0.0f), 16000, 1);
  std::ofstream(dir / "a.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  try {
    (void)rt::block_on(backend->transcribe(dir / "a.wav", std::nullopt));
    FAIL() << "transcribe succeeded";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Stt, AudioError::Kind::Unavailable}));
  }
  // A missing file is still reported as such: the file comes first.
  try {
    (void)rt::block_on(backend->transcribe(dir / "missing.wav", std::nullopt));
    FAIL() << "transcribe succeeded";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Stt, AudioError::Kind::Io}));
  }
  std::filesystem::remove_all(dir);
}

TEST(WhisperCppUnavailable, OptionsAreCheckedAtConstruction) {
  llm::WhisperOptions options;
  options.language = "";
  try {
    (void)WhisperCppBackend::create(options);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "invalid options: language must not be empty when specified");
  }
}

}  // namespace
}  // namespace ploven::audio
