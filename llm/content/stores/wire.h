#pragma once
// The wire pieces of the file-service stores that need no transport: multipart bodies and their
// boundaries, file ids placed in URL paths, base URLs and upload names. Pure functions of values to bytes,
// tested from byte fixtures; the stores over an HTTP client add only the requests.
//
// Safety: a file name, a content type or a field value that would end its header line (CR or LF) is
// refused, and a double quote or backslash in a quoted value is escaped, so a display name cannot add a
// header or a field; a file id is percent-encoded into one path segment, so it cannot reach another API
// path with the caller's key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::llm::content::wire {

/// 32 lowercase hexadecimal digits of a fresh random version-4 UUID, most significant byte first.
std::string uuid_hex();

/// "----PlovenBoundary" + uuid_hex() (50 characters).
std::string openai_multipart_boundary();
/// "----ploven-gemini-" + uuid_hex().
std::string gemini_multipart_boundary();
/// "----ploven-boundary-" + uuid_hex() (52 characters).
std::string anthropic_multipart_boundary();

/// `value` for a quoted multipart header parameter: backslash and double quote escaped with a backslash.
/// Throws ServiceError (invalid input) naming `what` when it holds CR or LF.
std::string quoted_parameter(std::string_view value, std::string_view what);

/// The form-data body of an upload with a "purpose" field and a "file" part (the file name escaped).
/// Throws ServiceError (invalid input) for CR or LF in the file name, the content type or the purpose.
std::vector<std::uint8_t> openai_multipart_body(std::string_view boundary, std::span<const std::uint8_t> bytes,
                                                std::string_view file_name, std::string_view part_content_type,
                                                std::string_view purpose);

/// The form-data body of one file part named `field_name`. Throws as `openai_multipart_body`.
std::vector<std::uint8_t> anthropic_multipart_body(std::string_view boundary, std::string_view field_name,
                                                   std::string_view file_name, std::string_view part_content_type,
                                                   std::span<const std::uint8_t> bytes);

/// The multipart/related body of an upload: a JSON metadata part {"file":{"display_name":...}} and the
/// media part. Throws ServiceError (invalid input) for CR or LF in the MIME type.
std::vector<std::uint8_t> gemini_multipart_body(std::string_view boundary, std::string_view display_name,
                                                std::string_view mime_type, std::span<const std::uint8_t> bytes);

/// `id` percent-encoded as one URL path segment (everything but ALPHA, DIGIT, "-", ".", "_", "~").
/// Throws ServiceError (invalid input) for an empty id, "." and "..", which name no file.
std::string path_segment(std::string_view id);

/// `base` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view base);

/// The display name when given, else the path's last component when it is a normal file name (invalid
/// UTF-8 replaced by U+FFFD), else nothing.
std::optional<std::string> display_name_or_file_name(const std::optional<std::string>& display_name,
                                                     const std::filesystem::path& path);

}  // namespace ploven::llm::content::wire
