#pragma once
// Where media comes from and what format it has: provider identities, content kinds, content handles,
// media sources (`ImageSource`, the source of every image, audio, video and file part) and media types.
// Plain values, each with one JSON form, read from JSON text, JSON values and Python objects by the
// codec's record readers and written by its record writers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/codec/tagged.h"
#include "platform/core/variant_kind.h"

namespace ploven::llm {

namespace detail {
/// Runs `read` (a reading of one of this file's records); a refusal that describes a JSON null as the
/// codec's "unit value" describes it as "null" instead, as every reader of these records does.
template <class Read>
void null_read_as_null(Read&& read) {
  try {
    read();
  } catch (const codec::JsonError& error) {
    static constexpr std::string_view kUnit = "unit value";
    std::string message = error.message();
    bool named = false;
    for (std::string_view head : {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
      if (message.starts_with(head) && std::string_view(message).substr(head.size()).starts_with(kUnit)) {
        message.replace(head.size(), kUnit.size(), "null");
        named = true;
      }
    }
    if (!named) throw;
    throw codec::JsonError(std::move(message), error.line(), error.column());
  }
}
}  // namespace detail

/// A hosted provider family, by its wire name ("openai", ..., "fal").
enum class ProviderId : std::uint8_t { OpenAi, OpenAiCompat, Azure, Anthropic, Gemini, Responses, Fal };

inline constexpr std::array<std::string_view, 7> kProviderIdNames = {"openai",    "openai_compat", "azure",
                                                                     "anthropic", "gemini",        "responses",
                                                                     "fal"};

inline std::string_view wire_name(ProviderId id) { return kProviderIdNames[static_cast<std::size_t>(id)]; }
/// The variant name shown in reprs and log fields: "OpenAi", "OpenAiCompat", ..., "Fal".
std::string_view variant_name(ProviderId id);
/// The provider a wire name names exactly, or nullopt.
std::optional<ProviderId> provider_id_from_name(std::string_view name);

/// The kind of content a handle refers to.
enum class ContentKind : std::uint8_t { Image, Audio, Video, Document, ThreeDModel, Cad, Archive, Font, Code, Data, Other };

inline constexpr std::array<std::string_view, 11> kContentKindNames = {
    "image", "audio", "video", "document", "three_d_model", "cad", "archive", "font", "code", "data", "other"};

inline std::string_view wire_name(ContentKind kind) { return kContentKindNames[static_cast<std::size_t>(kind)]; }

template <class Source>
void read_into(Source& in, ProviderId& out) {
  out = static_cast<ProviderId>(codec::read_unit_variant(in, kProviderIdNames));
}
template <class Writer>
void write_into(Writer& out, ProviderId id) {
  out.value(wire_name(id));
}
template <class Source>
void read_into(Source& in, ContentKind& out) {
  detail::null_read_as_null([&] { out = static_cast<ContentKind>(codec::read_unit_variant(in, kContentKindNames)); });
}
template <class Writer>
void write_into(Writer& out, ContentKind kind) {
  out.value(wire_name(kind));
}

/// A stable reference to content held by a content store: the store's id and what was known when the
/// content was put. A plain value.
struct ContentHandle {
  std::string id;
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;

  /// "ContentHandle { id: \"..\", kind: Image, mime_type: None, byte_size: Some(3), display_name: None }".
  std::string debug() const;
  friend bool operator==(const ContentHandle&, const ContentHandle&) = default;
};

inline const auto& record_spec(std::type_identity<ContentHandle>) {
  using codec::Presence;
  static const auto spec = codec::record<ContentHandle>(
      "struct ContentHandle", codec::field("id", &ContentHandle::id), codec::field("kind", &ContentHandle::kind),
      codec::field("mime_type", &ContentHandle::mime_type, Presence::Defaulted),
      codec::field("byte_size", &ContentHandle::byte_size, Presence::Defaulted),
      codec::field("display_name", &ContentHandle::display_name, Presence::Defaulted));
  return spec;
}

template <class Source>
void read_into(Source& in, ContentHandle& out) {
  detail::null_read_as_null([&] { out = codec::read_record(in, record_spec(std::type_identity<ContentHandle>{})); });
}

/// The variants of a media source, each a record of its own fields.
namespace source {
struct Url {
  std::string url;
  friend bool operator==(const Url&, const Url&) = default;
};
struct Base64 {
  std::string data;
  friend bool operator==(const Base64&, const Base64&) = default;
};
/// A local path, as bytes (a path need not be UTF-8; writing one that is not fails).
struct File {
  std::string path;
  friend bool operator==(const File&, const File&) = default;
};
struct ProviderFile {
  ProviderId provider = ProviderId::OpenAi;
  std::string id;
  friend bool operator==(const ProviderFile&, const ProviderFile&) = default;
};
struct Handle {
  ContentHandle handle;
  friend bool operator==(const Handle&, const Handle&) = default;
};

/// A path is read as a string ("path string" in refusals) and written only when it is valid UTF-8.
struct PathField {
  template <class Source>
  void operator()(Source& in, std::string& out) const {
    out = in.read_string("path string");
  }
  template <class Writer>
  void write(Writer& out, const std::string& path) const {
    require_utf8_path(path);
    out.value(path);
  }
  /// Throws codec::JsonError "path contains invalid UTF-8 characters".
  static void require_utf8_path(std::string_view path);
};

inline const auto& record_spec(std::type_identity<Url>) {
  static const auto spec = codec::record<Url>("struct variant ImageSource::Url", codec::field("url", &Url::url));
  return spec;
}
inline const auto& record_spec(std::type_identity<Base64>) {
  static const auto spec =
      codec::record<Base64>("struct variant ImageSource::Base64", codec::field("data", &Base64::data));
  return spec;
}
inline const auto& record_spec(std::type_identity<File>) {
  static const auto spec = codec::record<File>(
      "struct variant ImageSource::File", codec::field("path", &File::path, codec::Presence::Required, PathField{}));
  return spec;
}
inline const auto& record_spec(std::type_identity<ProviderFile>) {
  static const auto spec =
      codec::record<ProviderFile>("struct variant ImageSource::ProviderFile",
                                  codec::field("provider", &ProviderFile::provider), codec::field("id", &ProviderFile::id));
  return spec;
}
inline const auto& record_spec(std::type_identity<Handle>) {
  static const auto spec =
      codec::record<Handle>("struct variant ImageSource::Handle", codec::field("handle", &Handle::handle));
  return spec;
}
}  // namespace source

/// Where one piece of media comes from (images, audio, video and documents alike). A plain value.
struct ImageSource {
  enum class Kind : std::uint8_t { Url, Base64, File, ProviderFile, Handle };
  using Variant = std::variant<source::Url, source::Base64, source::File, source::ProviderFile, source::Handle>;
  Variant value;

  static ImageSource url(std::string url) { return {source::Url{std::move(url)}}; }
  static ImageSource base64(std::string data) { return {source::Base64{std::move(data)}}; }
  static ImageSource file(std::string path) { return {source::File{std::move(path)}}; }

  Kind kind() const noexcept { return variant_kind<Kind::Handle>(value); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

inline constexpr std::array<std::string_view, 5> kImageSourceNames = {"url", "base64", "file", "provider_file", "handle"};
inline constexpr codec::TagSpec kImageSourceTag{"internally tagged enum ImageSource", "type", kImageSourceNames};

template <class Source>
void read_into(Source& in, ImageSource& out) {
  detail::null_read_as_null([&] { codec::read_union(in, out.value, kImageSourceTag); });
}
/// Fails with "path contains invalid UTF-8 characters" (a JsonError) for a file path that is not UTF-8.
template <class Writer>
void write_into(Writer& out, const ImageSource& source) {
  codec::write_union(out, source.value, kImageSourceTag);
}

/// The format of a media item: one of 29 named formats, or any other MIME type. A plain value.
struct MediaType {
  enum class Kind : std::uint8_t {
    Png, Jpeg, WebP, Gif, Svg, Bmp, Tiff, Avif, Ico, Mp4, WebM, Mov, Avi, Mkv, Mp3,
    Wav, Ogg, Flac, Aac, M4a, WebmAudio, Glb, Gltf, Obj, Fbx, Usdz, Stl, Ply, Pdf, Other,
  };
  Kind kind = Kind::Other;
  /// The MIME type of `Other`; empty for the named formats.
  std::string mime;

  /// Lower-cases the ASCII letters and maps the known MIME types and their aliases; any other text gives
  /// `Other` holding the lower-cased text. Never fails.
  static MediaType from_mime(std::string_view mime);
  static MediaType other(std::string mime) { return {Kind::Other, std::move(mime)}; }
  /// The canonical MIME type ("image/png"); for `Other` the held text.
  std::string_view mime_type() const noexcept;
  /// The wire name ("png", "web_p", ..., "other").
  std::string_view name() const noexcept;
  friend bool operator==(const MediaType&, const MediaType&) = default;
};

inline constexpr std::array<std::string_view, 30> kMediaTypeNames = {
    "png", "jpeg", "web_p", "gif",  "svg", "bmp",  "tiff",       "avif", "ico",  "mp4",
    "web_m", "mov", "avi",  "mkv",  "mp3", "wav",  "ogg",        "flac", "aac",  "m4a",
    "webm_audio", "glb", "gltf", "obj", "fbx", "usdz", "stl", "ply", "pdf", "other"};
inline constexpr codec::TagSpec kMediaTypeTag{"internally tagged enum MediaType", "type", kMediaTypeNames};

namespace detail {
struct OtherMime {
  std::string mime;
};
inline const auto& other_mime_spec() {
  static const auto spec =
      codec::record<OtherMime>("struct variant MediaType::Other", codec::field("mime", &OtherMime::mime));
  return spec;
}
}  // namespace detail

template <class Source>
void read_into(Source& in, MediaType& out) {
  detail::null_read_as_null([&] {
    codec::read_tagged(in, kMediaTypeTag, [&](int index, auto& fields) {
      out.kind = static_cast<MediaType::Kind>(index);
      out.mime.clear();
      if (out.kind == MediaType::Kind::Other) out.mime = codec::read_record(fields, detail::other_mime_spec()).mime;
    });
  });
}
template <class Writer>
void write_into(Writer& out, const MediaType& type) {
  out.begin_object();
  out.key("type").value(type.name());
  if (type.kind == MediaType::Kind::Other) out.key("mime").value(type.mime);
  out.end_object();
}

}  // namespace ploven::llm
