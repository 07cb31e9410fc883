// The half of the whisper.cpp backend built without whisper.cpp: every load is refused.
#include "audio/stt/whispercpp.h"

namespace ploven::audio::whispercpp {

bool available() { return false; }
std::uint64_t states_made() noexcept { return 0; }

std::string unavailable_reason() {
  return "this build of ploven does not include whisper.cpp; run scripts/install-deps and rebuild to "
         "transcribe with whisper.cpp";
}

std::shared_ptr<Context> create_context(const std::string&) { throw AudioError::stt_engine_unavailable(unavailable_reason()); }

Run run(Context&, std::span<const float>, const std::optional<std::string>&, int, const rt::CancelToken&) {
  throw AudioError::stt_engine_unavailable(unavailable_reason());
}

}  // namespace ploven::audio::whispercpp
