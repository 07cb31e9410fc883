/*
 * Turns a dropped content part into one structured Warn event: a sentence for people, with the
 * part's kind spliced in, and separate fields carrying the ids and providers.
 */
#include "llm/content/warnings.h"

#include <string>

#include "platform/tracing/tracing.h"

namespace ploven::llm::content {

using tracing::Level;

void warn_unresolved_handle(ProviderId target_provider, const ContentHandle& handle, std::string_view kind_word) {
  // The view is copied into a std::string because a literal and a string_view cannot be joined
  // with +; for "image" the sentence ends "to resolve; image content dropped."
  PLOVEN_EVENT(Level::Warn, kWarningTarget,
               "ContentHandle requires a wired ContentStore to resolve; " + std::string(kind_word) + " content dropped.",
               {"target_provider", variant_name(target_provider)}, {"handle_id", handle.id},
               {"handle_kind", wire_name(handle.kind)}, {"kind", kind_word});
}

void warn_foreign_provider_file(ProviderId target_provider, ProviderId source_provider, std::string_view file_id,
                                std::string_view kind_word) {
  PLOVEN_EVENT(Level::Warn, kWarningTarget,
               "ProviderFile from a different provider requires a wired ContentStore to rehost; " +
                   std::string(kind_word) + " content dropped.",
               {"target_provider", variant_name(target_provider)}, {"source_provider", variant_name(source_provider)},
               {"file_id", file_id}, {"kind", kind_word});
}

}  // namespace ploven::llm::content
