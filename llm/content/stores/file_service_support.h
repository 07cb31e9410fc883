#pragma once
// What the four file-service stores share besides their base class (file_services.h): reply reading,
// file names and the handles of accepted provider files. Used by file_services.cpp (the base and fal
// storage), gemini_files.cpp, openai_files.cpp and anthropic_files.cpp only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/content/store.h"
#include "llm/content/stores/remote.h"
#include "platform/codec/record.h"

namespace ploven::llm::content::file_service {

using remote::to_bytes;
using remote::to_text;

inline bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

/// The path's last component when it is a normal file name in valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);

/// Reads the reply as T; a failure is ServiceError::Serialization.
template <class T>
T read_reply(std::string_view body) {
  try {
    return codec::read_json_text<T>(body);
  } catch (const codec::JsonError& error) {
    throw remote::reply_error(error);
  }
}

std::string unsupported_provider(ProviderId provider);

/// A handle for an accepted provider file: no request is made.
ContentHandle provider_file_handle(std::string id, ContentHint hint);

std::string as_string(const std::vector<std::uint8_t>& bytes);

/// The kind and MIME type of uploaded bytes: the hint's, detection filling in only when no kind is hinted.
std::pair<ContentKind, std::optional<std::string>> hinted_kind_and_mime(const std::vector<std::uint8_t>& data,
                                                                        const ContentHint& hint);

}  // namespace ploven::llm::content::file_service
