#pragma once
// The JSON forms of the media-source values (media_source.h): provider ids and content kinds by their
// wire names, content handles and the five source variants as records, `ImageSource` and `MediaType`
// tagged by "type". Read from JSON text, JSON values and Python objects by the codec's record readers and
// written by its record writers. Included only where these values are read or written.

#include <string>
#include <string_view>

#include "llm/types/media_source.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/codec/tagged.h"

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

namespace source {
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
