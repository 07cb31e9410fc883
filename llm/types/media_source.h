#pragma once
// Where media comes from and what format it has: provider identities, content kinds, content handles,
// media sources (`ImageSource`, the source of every image, audio, video and file part) and media types.
// Plain values, each with one JSON form, described in media_source_codec.h, which only the code that
// reads or writes them includes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/types/variant_value.h"
#include "platform/core/variant_kind.h"

namespace ploven::llm {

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
}  // namespace source

extern template struct VariantValue<source::Url, source::Base64, source::File, source::ProviderFile, source::Handle>;

/// Where one piece of media comes from (images, audio, video and documents alike). A plain value.
struct ImageSource {
  enum class Kind : std::uint8_t { Url, Base64, File, ProviderFile, Handle };
  using Variant = VariantValue<source::Url, source::Base64, source::File, source::ProviderFile, source::Handle>;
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

}  // namespace ploven::llm
