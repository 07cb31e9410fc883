#pragma once
// The warnings a provider's request builder logs when it drops a content part it cannot send: a handle
// that no content store resolved, or a file held by another provider's file service that no store
// re-hosted. Warn level, target "ploven::content"; skipped cheaply when that level is off.

#include <string_view>

#include "llm/types/media_source.h"

namespace ploven::llm::content {

inline constexpr std::string_view kWarningTarget = "ploven::content";

/// `kind_word` names the dropped part as the provider calls it: "image", "audio", "video", "file" or
/// "document". Never fails.
void warn_unresolved_handle(ProviderId target_provider, const ContentHandle& handle, std::string_view kind_word);
void warn_foreign_provider_file(ProviderId target_provider, ProviderId source_provider, std::string_view file_id,
                                std::string_view kind_word);

}  // namespace ploven::llm::content
