// The engine of a build without llama.cpp: loading fails with the engine-unavailable error, so no
// engine, adapter or generation ever exists.

#include "local/llamacpp/engine.h"

namespace ploven::local::llamacpp {

class Engine {
 public:
  std::string name;
};
class Adapter {};

bool engine_available() noexcept { return false; }

EnginePtr load_engine(const EngineSettings&, const rt::CancelToken&) { throw LlamaCppError::engine_unavailable(); }

const std::string& engine_model_name(const Engine& engine) noexcept { return engine.name; }

std::uint64_t engine_memory_bytes(const Engine&) noexcept { return 0; }

AdapterPtr init_adapter(const EnginePtr&, const std::filesystem::path&) { throw LlamaCppError::engine_unavailable(); }

InferenceResult generate(const EnginePtr&, const std::vector<ChatMessageInput>&, const Sampling&,
                         const std::vector<ActiveAdapter>&, const GenerationSink&) {
  throw LlamaCppError::engine_unavailable();
}

unsigned default_generation_threads() noexcept { return 1; }

unsigned concurrent_generations(unsigned) noexcept { return 1; }

GenerationCounters generation_counters() noexcept { return {}; }

}  // namespace ploven::local::llamacpp
