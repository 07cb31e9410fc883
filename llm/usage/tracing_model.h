#pragma once
// Model-call tracing: a wrapper that runs every completion inside an "llm.complete" span and every stream
// opening inside an "llm.stream" span (telemetry/spans.h), with the inner call's own spans as children.

#include <memory>
#include <string>

#include "llm/types/model.h"

namespace ploven::llm {

/// Forwards every call to `inner` unchanged (results and errors alike) and traces it: the provider label,
/// model id, duration and, for a completion, its usage and finish reason; the request messages and the
/// completion text only with `capture_messages`. A stream's span ends once the stream is open; its chunks
/// are not observed. Immutable; thread-safe.
class TracingCompletionModel final : public ModelWrapper<CompletionModel> {
 public:
  TracingCompletionModel(CompletionModelPtr inner, std::string provider, bool capture_messages);

  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;

 private:
  std::string provider_;
  bool capture_messages_;
};

}  // namespace ploven::llm
