#pragma once
// The Gemini file service's description of a held file (`GeminiFile`) and its record: read by the
// provider's file reader and by the Gemini Files store's upload.

#include <optional>
#include <string>
#include <type_traits>

#include "platform/codec/record.h"

namespace ploven::llm::providers {

/// A file held by the Gemini file service, as its upload reply describes it.
struct GeminiFile {
  std::optional<std::string> name;
  std::optional<std::string> uri;
  std::optional<std::string> mime_type;
  /// The size in bytes as the decimal text the service sends.
  std::optional<std::string> size_bytes;
  std::optional<std::string> display_name;
};

inline const auto& record_spec(std::type_identity<GeminiFile>) {
  using codec::Presence;
  static const auto spec = codec::record<GeminiFile>(
      "struct GeminiFile", codec::field("name", &GeminiFile::name, Presence::Defaulted),
      codec::field("uri", &GeminiFile::uri, Presence::Defaulted),
      codec::field("mimeType", &GeminiFile::mime_type, Presence::Defaulted),
      codec::field("sizeBytes", &GeminiFile::size_bytes, Presence::Defaulted),
      codec::field("displayName", &GeminiFile::display_name, Presence::Defaulted));
  return spec;
}

}  // namespace ploven::llm::providers
