// apply_role_defaults instantiated for the voice roles: speech, voice cloning and transcription.
// The compute roles are spread over three files (role_defaults_*.cpp), so that none compiles for long.

#include "llm/defaults/apply_role_defaults.h"
#include "llm/types/compute_codec.h"

namespace ploven::llm::defaults {

template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<SpeechRequest>&, std::string_view,
                                            SpeechRequest&);
template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<VoiceCloneRequest>&, std::string_view,
                                            VoiceCloneRequest&);
template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<TranscriptionRequest>&, std::string_view,
                                            TranscriptionRequest&);

}  // namespace ploven::llm::defaults
