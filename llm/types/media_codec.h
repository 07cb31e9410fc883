/*
 * Maps each produced-media struct to its named JSON fields for the record codec. The `record_spec`
 * overload is chosen by an empty tag argument, whose template argument also brings this namespace
 * into argument-dependent lookup. The four kind-specific records nest the shared `MediaOutput`
 * under "media" instead of merging its fields into their own.
 */
#pragma once
// The record forms of the produced-media values (media.h): 32-bit floats are narrowed when read and
// written as the double equal to them in JSON values (as the shortest 32-bit text in JSON text).
// Included only where these values are read or written.

#include "llm/types/media.h"
#include "llm/types/media_source_codec.h"
#include "platform/codec/record.h"

namespace ploven::llm {

// The optional fields name no `Presence`, unlike those of `ContentHandle`, so they take the
// default of `codec::field`. "media_type" is itself an object, such as {"type": "png"}, in the
// form given by media_source_codec.h.
inline const auto& record_spec(std::type_identity<MediaOutput>) {
  // Built once, on the first call, with initialisation that is thread-safe by the language; the
  // returned reference therefore stays valid for later calls.
  static const auto spec = codec::record<MediaOutput>(
      "struct MediaOutput", codec::field("url", &MediaOutput::url), codec::field("base64", &MediaOutput::base64),
      codec::field("raw_content", &MediaOutput::raw_content), codec::field("media_type", &MediaOutput::media_type),
      codec::field("file_size", &MediaOutput::file_size), codec::field("metadata", &MediaOutput::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeneratedImage>) {
  static const auto spec =
      codec::record<GeneratedImage>("struct GeneratedImage", codec::field("media", &GeneratedImage::media),
                                    codec::field("width", &GeneratedImage::width),
                                    codec::field("height", &GeneratedImage::height));
  return spec;
}
// The narrowing shows in "fps": 29.97 is held as the nearest 32-bit float, which as a double is
// about 29.9699993.
inline const auto& record_spec(std::type_identity<GeneratedVideo>) {
  static const auto spec = codec::record<GeneratedVideo>(
      "struct GeneratedVideo", codec::field("media", &GeneratedVideo::media), codec::field("width", &GeneratedVideo::width),
      codec::field("height", &GeneratedVideo::height), codec::field("duration_seconds", &GeneratedVideo::duration_seconds),
      codec::field("fps", &GeneratedVideo::fps));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeneratedAudio>) {
  static const auto spec = codec::record<GeneratedAudio>(
      "struct GeneratedAudio", codec::field("media", &GeneratedAudio::media),
      codec::field("duration_seconds", &GeneratedAudio::duration_seconds),
      codec::field("sample_rate", &GeneratedAudio::sample_rate), codec::field("channels", &GeneratedAudio::channels));
  return spec;
}
// The two flags are plain bools, so unlike the optional counts they cannot tell "unknown" from
// false.
inline const auto& record_spec(std::type_identity<Generated3DModel>) {
  static const auto spec = codec::record<Generated3DModel>(
      "struct Generated3DModel", codec::field("media", &Generated3DModel::media),
      codec::field("vertex_count", &Generated3DModel::vertex_count),
      codec::field("face_count", &Generated3DModel::face_count),
      codec::field("has_textures", &Generated3DModel::has_textures),
      codec::field("has_animations", &Generated3DModel::has_animations));
  return spec;
}

}  // namespace ploven::llm
