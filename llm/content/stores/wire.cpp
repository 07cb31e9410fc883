/*
 * Builds the multipart bodies, boundaries and URL path segments the file stores send. Each body is
 * assembled in one byte vector: part headers, then the content copied unchanged, then the closing
 * boundary. A caller makes one boundary and uses it both for the body and for the request's
 * Content-Type header. Text placed in part headers is checked for line breaks first, and bad
 * values throw a validation error before anything is sent.
 */
#include "llm/content/stores/wire.h"

#include "platform/error/error.h"
#include "platform/codec/json_writer.h"
#include "platform/codec/text.h"
#include "platform/codec/uuid.h"

namespace ploven::llm::content::wire {

namespace {

// Multipart requires CRLF line ends; a bare LF is not a valid separator.
constexpr std::string_view kCrlf = "\r\n";

// A line break would end the header line early, and the rest of the value would be read as a
// further header or as content. Such values are refused, not escaped; `what` names the culprit in
// the message.
void refuse_line_breaks(std::string_view value, std::string_view what) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw ServiceError::validation("multipart " + std::string(what) + " must not contain CR or LF");
  }
}

void append(std::vector<std::uint8_t>& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view text : pieces) out.insert(out.end(), text.begin(), text.end());
}

/// A part's content, then the closing boundary.
void append_last_content(std::vector<std::uint8_t>& out, std::string_view boundary,
                         std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  // The first CRLF belongs to the delimiter, not to the content, so the file arrives without extra
  // bytes. The "--" after the boundary marks the end of the whole body.
  append(out, {kCrlf, "--", boundary, "--", kCrlf});
}

/// "Content-Disposition: form-data; name=\"<field>\"; filename=\"<file>\"" and the content type lines,
/// the content and the closing boundary.
void append_file_part(std::vector<std::uint8_t>& out, std::string_view boundary, std::string_view field_name,
                      std::string_view file_name, std::string_view part_content_type,
                      std::span<const std::uint8_t> bytes) {
  // The content type is written without quotes, so it is checked here; the two names are checked
  // inside quoted_parameter.
  refuse_line_breaks(part_content_type, "content type");
  // quoted_parameter returns temporaries, and the views in this list point into them. They live
  // until the end of the statement, so append must copy the text at once, as it does.
  append(out, {"--", boundary, kCrlf, "Content-Disposition: form-data; name=\"", quoted_parameter(field_name, "field name"),
               "\"; filename=\"", quoted_parameter(file_name, "file name"), "\"", kCrlf, "Content-Type: ",
               part_content_type, kCrlf, kCrlf});
  append_last_content(out, boundary, bytes);
}

}  // namespace

// Two digits for each of the 16 bytes, high half first: 0x4F gives "4f", 32 characters in all.
std::string uuid_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  const codec::Uuid uuid = codec::Uuid::new_v4();
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : uuid.bytes()) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

// Each call gives a new value, so keep the result and use it for both header and body. The content
// is not searched for the boundary; the random part is what makes a clash with file bytes
// negligible.
std::string openai_multipart_boundary() { return "----PlovenBoundary" + uuid_hex(); }
std::string gemini_multipart_boundary() { return "----ploven-gemini-" + uuid_hex(); }
std::string anthropic_multipart_boundary() { return "----ploven-boundary-" + uuid_hex(); }

std::string quoted_parameter(std::string_view value, std::string_view what) {
  refuse_line_breaks(value, what);
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // A bare quote would end the parameter early, so a"b becomes a\"b, and a backslash is doubled
    // so that it isn't taken for an escape.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Two parts: the purpose as a plain form field, then the file under the field name "file".
std::vector<std::uint8_t> openai_multipart_body(std::string_view boundary, std::span<const std::uint8_t> bytes,
                                                std::string_view file_name, std::string_view part_content_type,
                                                std::string_view purpose) {
  refuse_line_breaks(purpose, "field value");
  std::vector<std::uint8_t> out;
  // The extra 512 bytes are room for the part headers; a longer file name only costs a
  // reallocation.
  out.reserve(bytes.size() + 512);
  append(out, {"--", boundary, kCrlf, "Content-Disposition: form-data; name=\"purpose\"", kCrlf, kCrlf, purpose, kCrlf});
  append_file_part(out, boundary, "file", file_name, part_content_type, bytes);
  return out;
}

std::vector<std::uint8_t> anthropic_multipart_body(std::string_view boundary, std::string_view field_name,
                                                   std::string_view file_name, std::string_view part_content_type,
                                                   std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 256);
  append_file_part(out, boundary, field_name, file_name, part_content_type, bytes);
  return out;
}

// Unlike the form bodies, the parts have no Content-Disposition: the first is JSON such as
// {"file":{"display_name":"a.png"}}, the second the content. Only the MIME type is checked for
// line breaks, since the display name is a JSON string, where a line break is written as an
// escape.
std::vector<std::uint8_t> gemini_multipart_body(std::string_view boundary, std::string_view display_name,
                                                std::string_view mime_type, std::span<const std::uint8_t> bytes) {
  refuse_line_breaks(mime_type, "content type");
  codec::JsonWriter metadata_writer;
  metadata_writer.begin_object().key("file").begin_object().key("display_name").value(display_name).end_object().end_object();
  const std::string metadata = std::move(metadata_writer).take();
  std::vector<std::uint8_t> out;
  out.reserve(metadata.size() + bytes.size() + 256);
  append(out, {"--", boundary, kCrlf, "Content-Type: application/json; charset=UTF-8", kCrlf, kCrlf, metadata, kCrlf,
               "--", boundary, kCrlf, "Content-Type: ", mime_type, kCrlf, kCrlf});
  append_last_content(out, boundary, bytes);
  return out;
}

std::string path_segment(std::string_view id) {
  // These would change which address is meant: an empty id leaves the collection's own URL, and
  // "." or ".." may be resolved as path steps. Percent-encoding doesn't help, as dots are left as
  // they are.
  if (id.empty() || id == "." || id == "..") {
    throw ServiceError::validation("file id \"" + std::string(id) + "\" names no file");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    // char may be signed; without the cast a byte such as 0xC3 would give a negative index into
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                            byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // "a/b" becomes "a%2Fb" and stays one segment. "%" is encoded too, so an id that is already
      // encoded is encoded a second time.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::optional<std::string> display_name_or_file_name(const std::optional<std::string>& display_name,
                                                     const std::filesystem::path& path) {
  // A display name that was given wins even when it is empty.
  if (display_name) return display_name;
  const std::string name = path.filename().native();
  // A path ending in a slash, such as "dir/", has an empty file name and so gives no name;
  // "a/b.txt" gives "b.txt".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return codec::utf8_lossy(name);
}

}  // namespace ploven::llm::content::wire
