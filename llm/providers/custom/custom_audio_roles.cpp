/*
 * Routes the audio operations through with_role, pairing each with a defaults slot, an operation
 * name for the hook and a host method. None is a coroutine itself; each returns the task with_role
 * creates.
 */
#include "llm/providers/custom/custom.h"

#include <utility>

#include "llm/providers/custom/custom_role_call.h"

namespace ploven::llm {

rt::Task<AudioResult> CustomProvider::text_to_speech(SpeechRequest request) const {
  // The slot, the host method and the request must agree on the request type, or template
  // deduction fails to compile.
  return detail::with_role(host_, roles_, &CustomRoleDefaults::speech, defaults::kSpeechOperation,
                           &CustomProviderHost::text_to_speech, std::move(request));
}

rt::Task<AudioResult> CustomProvider::generate_music(MusicRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::music, defaults::kMusicOperation,
                           &CustomProviderHost::generate_music, std::move(request));
}

rt::Task<AudioResult> CustomProvider::generate_sfx(MusicRequest request) const {
  // Only the host method differs from generate_music. Both share one signature, so the compiler
  // would not notice them being swapped.
  return detail::with_role(host_, roles_, &CustomRoleDefaults::music, defaults::kMusicOperation,
                           &CustomProviderHost::generate_sfx, std::move(request));
}

rt::Task<VoiceHandle> CustomProvider::clone_voice(VoiceCloneRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::voice_cloning, defaults::kVoiceCloneOperation,
                           &CustomProviderHost::clone_voice, std::move(request));
}

rt::Task<TranscriptionResult> CustomProvider::transcribe(TranscriptionRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::transcription, defaults::kTranscriptionOperation,
                           &CustomProviderHost::transcribe, std::move(request));
}

}  // namespace ploven::llm
