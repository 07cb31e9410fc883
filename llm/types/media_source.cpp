/*
 * Holds the name and MIME tables behind the media-source values and the functions that look things
 * up in them. An enumerator's number is its position in the name tables and in the canonical MIME
 * table, so enums and tables must change together and keep the same order. `from_mime` searches a
 * separate alias list, while `mime_type` indexes the canonical table, so several spellings read in
 * can come out as one.
 */
#include "llm/types/media_source.h"
#include "llm/types/media_source_codec.h"

#include "platform/codec/text.h"

namespace ploven::llm {

// The single instantiation that the header's `extern template` declaration refers to; its type
// list must stay the same as the one there.
template struct VariantValue<source::Url, source::Base64, source::File, source::ProviderFile, source::Handle>;

// Differs from `wire_name`: `OpenAiCompat` is "OpenAiCompat" here and "openai_compat" on the wire.
// The index is not checked, so `id` must be a declared enumerator.
std::string_view variant_name(ProviderId id) {
  static constexpr std::array<std::string_view, 7> kNames = {"OpenAi", "OpenAiCompat", "Azure", "Anthropic",
                                                             "Gemini", "Responses",    "Fal"};
  return kNames[static_cast<std::size_t>(id)];
}

std::optional<ProviderId> provider_id_from_name(std::string_view name) {
  const int index = codec::name_index(name, kProviderIdNames);
  // A negative index means no match; otherwise the position is the enumerator, so "azure" at
  // position 2 gives `Azure`.
  if (index < 0) return std::nullopt;
  return static_cast<ProviderId>(index);
}

namespace {

// Keeps an absent text distinct from an empty one: None against Some(""), with the quoting left to
// the codec.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  codec::append_debug_quoted(out, *text);
  out += ')';
}

// Spelled as the enumerators are, not as on the wire: "ThreeDModel" here, "three_d_model" in
// `kContentKindNames`.
std::string_view kind_variant_name(ContentKind kind) {
  static constexpr std::array<std::string_view, 11> kNames = {"Image", "Audio",   "Video", "Document",
                                                              "ThreeDModel", "Cad", "Archive", "Font",
                                                              "Code",  "Data",    "Other"};
  return kNames[static_cast<std::size_t>(kind)];
}

// One row of the alias list. `mime` must be in lower case, because it is compared with already
// lowered text, and several rows may give the same kind.
struct MimeAlias {
  std::string_view mime;
  MediaType::Kind kind;
};

// What `from_mime` recognises: every canonical type but Fbx's generic one, and the common aliases.
constexpr MimeAlias kMimeAliases[] = {
    {"image/png", MediaType::Kind::Png},
    {"image/jpeg", MediaType::Kind::Jpeg},
    {"image/jpg", MediaType::Kind::Jpeg},
    {"image/webp", MediaType::Kind::WebP},
    {"image/gif", MediaType::Kind::Gif},
    {"image/svg+xml", MediaType::Kind::Svg},
    {"image/bmp", MediaType::Kind::Bmp},
    {"image/x-bmp", MediaType::Kind::Bmp},
    {"image/tiff", MediaType::Kind::Tiff},
    {"image/avif", MediaType::Kind::Avif},
    {"image/x-icon", MediaType::Kind::Ico},
    {"image/vnd.microsoft.icon", MediaType::Kind::Ico},
    {"video/mp4", MediaType::Kind::Mp4},
    {"video/webm", MediaType::Kind::WebM},
    {"video/quicktime", MediaType::Kind::Mov},
    {"video/x-msvideo", MediaType::Kind::Avi},
    {"video/x-matroska", MediaType::Kind::Mkv},
    {"audio/mpeg", MediaType::Kind::Mp3},
    {"audio/mp3", MediaType::Kind::Mp3},
    {"audio/wav", MediaType::Kind::Wav},
    {"audio/wave", MediaType::Kind::Wav},
    {"audio/x-wav", MediaType::Kind::Wav},
    {"audio/ogg", MediaType::Kind::Ogg},
    {"audio/flac", MediaType::Kind::Flac},
    {"audio/aac", MediaType::Kind::Aac},
    {"audio/mp4", MediaType::Kind::M4a},
    {"audio/m4a", MediaType::Kind::M4a},
    {"audio/x-m4a", MediaType::Kind::M4a},
    {"audio/webm", MediaType::Kind::WebmAudio},
    {"model/gltf-binary", MediaType::Kind::Glb},
    {"model/gltf+json", MediaType::Kind::Gltf},
    {"model/obj", MediaType::Kind::Obj},
    {"model/vnd.usdz+zip", MediaType::Kind::Usdz},
    {"model/stl", MediaType::Kind::Stl},
    {"application/x-ply", MediaType::Kind::Ply},
    {"application/pdf", MediaType::Kind::Pdf},
};

// Indexed by `MediaType::Kind`. `Other` has no slot, which works only while it stays the last
// enumerator. A new named format needs its entry at the same position here and in
// `kMediaTypeNames`, and a row in the alias list if `from_mime` is to recognise it.
constexpr std::array<std::string_view, 29> kCanonicalMime = {
    "image/png",        "image/jpeg",      "image/webp",        "image/gif",       "image/svg+xml",
    "image/bmp",        "image/tiff",      "image/avif",        "image/x-icon",    "video/mp4",
    "video/webm",       "video/quicktime", "video/x-msvideo",   "video/x-matroska", "audio/mpeg",
    "audio/wav",        "audio/ogg",       "audio/flac",        "audio/aac",       "audio/mp4",
    "audio/webm",       "model/gltf-binary", "model/gltf+json", "model/obj",       "application/octet-stream",
    "model/vnd.usdz+zip", "model/stl",     "application/x-ply", "application/pdf"};

}  // namespace

std::string ContentHandle::debug() const {
  std::string out = "ContentHandle { id: ";
  codec::append_debug_quoted(out, id);
  out += ", kind: ";
  out += kind_variant_name(kind);
  out += ", mime_type: ";
  append_optional(out, mime_type);
  out += ", byte_size: ";
  // The size is printed as a bare number, without the quotes that the optional texts get.
  out += byte_size ? "Some(" + std::to_string(*byte_size) + ")" : std::string("None");
  out += ", display_name: ";
  append_optional(out, display_name);
  out += " }";
  return out;
}

namespace source {

void PathField::require_utf8_path(std::string_view path) {
  // Called from `PathField::write` before the path is output. Line and column are 0 because the
  // path comes from memory, not from a position in JSON text.
  if (!codec::is_valid_utf8(path)) throw codec::JsonError("path contains invalid UTF-8 characters", 0, 0);
}

}  // namespace source

MediaType MediaType::from_mime(std::string_view mime) {
  std::string lowered = codec::ascii_lower(mime);
  // Only whole-text matches count: "IMAGE/JPG" gives `Jpeg`, but "audio/wav; rate=8000" keeps its
  // parameter and becomes `Other`. So does "application/octet-stream", which means an `Fbx` type
  // does not survive a trip through its MIME text.
  for (const MimeAlias& alias : kMimeAliases) {
    if (alias.mime == lowered) return {alias.kind, {}};
  }
  return other(std::move(lowered));
}

std::string_view MediaType::mime_type() const noexcept {
  // This view points into the object's own string, so it must not outlive or be used after a
  // change to `mime`; the views of named formats refer to static text.
  if (kind == Kind::Other) return mime;
  return kCanonicalMime[static_cast<std::size_t>(kind)];
}

// Needs no special case for `Other`, since this table has a thirtieth entry for it.
std::string_view MediaType::name() const noexcept { return kMediaTypeNames[static_cast<std::size_t>(kind)]; }

}  // namespace ploven::llm
