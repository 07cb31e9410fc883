// The Python classes of generated media: the `MediaType` constants, `MediaOutput` and the four
// generated kinds. Output-only values: Python code reads them, the engine makes them.

#include "platform/codec/text.h"
#include "python/types/classes.h"
#include "python/types/string_constants.h"

namespace ploven::py {

namespace {

// ---- MediaType ----

constexpr StringConstant kMediaTypeConstants[] = {
    {"PNG", "image/png"},   {"JPEG", "image/jpeg"},       {"WEBP", "image/webp"},   {"GIF", "image/gif"},
    {"SVG", "image/svg+xml"}, {"BMP", "image/bmp"},       {"TIFF", "image/tiff"},   {"AVIF", "image/avif"},
    {"MP4", "video/mp4"},   {"WEBM", "video/webm"},       {"MOV", "video/quicktime"}, {"MP3", "audio/mpeg"},
    {"WAV", "audio/wav"},   {"OGG", "audio/ogg"},         {"FLAC", "audio/flac"},   {"AAC", "audio/aac"},
    {"M4A", "audio/mp4"},   {"GLB", "model/gltf-binary"}, {"GLTF", "model/gltf+json"}, {"OBJ", "model/obj"},
    {"USDZ", "model/vnd.usdz+zip"}, {"FBX", "application/octet-stream"}, {"STL", "model/stl"},
    {"PDF", "application/pdf"}};

const ClassSpec& media_type_spec() {
  // The table is passed as a template argument, which is why it is a named array at namespace
  // scope and not a list written here.
  static const ClassSpec spec = string_constants_spec<kMediaTypeConstants>(
      "MediaType",
      "Media type constants for identifying file formats.\n\n"
      "Example::\n\n"
      "    MediaType.PNG  # \"image/png\"\n"
      "    MediaType.MP4  # \"video/mp4\"\n"
      "    MediaType.MP3  # \"audio/mpeg\"");
  return spec;
}

// ---- MediaOutput ----

Ref output_media_type(const llm::MediaOutput& output) { return to_python(output.media_type.mime_type()); }

// Shows the media type and whether a URL is present, but neither the URL nor the content, so the
// text stays short even for a large base64 payload.
std::string output_repr(const llm::MediaOutput& output) {
  std::string out = "MediaOutput(media_type=";
  codec::append_debug_quoted(out, output.media_type.mime_type());
  // The flag is spelled true or false in lower case, not as Python's True and False. Output
  // without a URL ends in ", has_url=false)".
  out += output.url ? ", has_url=true)" : ", has_url=false)";
  return out;
}

// The media type is the one computed field: it is stored as an object whose mime_type() gives the
// string, whereas the other fields expose their members directly. Every directly exposed field is
// marked read-only.
const RecordClass<llm::MediaOutput>& media_output_class() {
  using M = llm::MediaOutput;
  // A function-local static is built on first use, so the description does not depend on the order
  // in which namespace-scope objects of different source files are initialised.
  static const RecordClass<M> c{
      .name = "MediaOutput",
      .doc = "A single piece of generated media content.\n\n"
             "At least one of `url`, `base64`, or `raw_content` will be populated.\n"
             "`raw_content` is used for text-based formats like SVG, OBJ, and GLTF JSON.",
      .fields = {attr<&M::url>("url", "URL where the media can be downloaded.").read_only(),
                 attr<&M::base64>("base64", "Base64-encoded media data.").read_only(),
                 attr<&M::raw_content>("raw_content", "Raw text content for text-based formats (SVG, OBJ, GLTF JSON).")
                     .read_only(),
                 computed<M>("media_type", &output_media_type, stub::str(), "The media type as a MIME string (e.g. `\"image/png\"`)."),
                 attr<&M::file_size>("file_size", "File size in bytes, if known.").read_only(),
                 attr<&M::metadata>("metadata", "Arbitrary provider-specific metadata as a Python dict.").read_only()},
      .repr_text = &output_repr,
  };
  return c;
}

// ---- generated kinds ----

constexpr const char* kMediaDoc = "The underlying media output.";

// The repr leaves out media and lists only the dimensions; a caller who wants the content's type
// has to look at the media field.
const RecordClass<llm::GeneratedImage>& generated_image_class() {
  using G = llm::GeneratedImage;
  // Designated initialisers must follow the declaration order of RecordClass. A member may be left
  // out, but moving one out of order does not compile.
  static const RecordClass<G> c{
      .name = "GeneratedImage",
      .doc = "A single generated image with optional dimension metadata.",
      .fields = {attr<&G::media>("media", kMediaDoc).read_only(),
                 attr<&G::width>("width", "Image width in pixels, if known.").read_only(),
                 attr<&G::height>("height", "Image height in pixels, if known.").read_only()},
      .repr = {repr_of<&G::width>("width"), repr_of<&G::height>("height")},
  };
  return c;
}

// Has the same shape as the image class, with duration and frame rate added. A new field needs an
// entry in both lists to show up in the repr, because repr is not derived from fields.
const RecordClass<llm::GeneratedVideo>& generated_video_class() {
  using G = llm::GeneratedVideo;
  // The repr entries keep the order of the fields: width, height, duration_seconds, fps.
  static const RecordClass<G> c{
      .name = "GeneratedVideo",
      .doc = "A single generated video with optional metadata.",
      .fields = {attr<&G::media>("media", kMediaDoc).read_only(),
                 attr<&G::width>("width", "Video width in pixels, if known.").read_only(),
                 attr<&G::height>("height", "Video height in pixels, if known.").read_only(),
                 attr<&G::duration_seconds>("duration_seconds", "Duration in seconds, if known.").read_only(),
                 attr<&G::fps>("fps", "Frames per second, if known.").read_only()},
      .repr = {repr_of<&G::width>("width"), repr_of<&G::height>("height"),
               repr_of<&G::duration_seconds>("duration_seconds"), repr_of<&G::fps>("fps")},
  };
  return c;
}

// Audio has no dimensions, so its repr consists of duration, sample rate and channel count. As
// with the other kinds, the payload itself is reached through media.
const RecordClass<llm::GeneratedAudio>& generated_audio_class() {
  using G = llm::GeneratedAudio;
  // Each name is written twice, once for the attribute and once for the repr, and the two
  // spellings have to be kept equal by hand.
  static const RecordClass<G> c{
      .name = "GeneratedAudio",
      .doc = "A single generated audio clip with optional metadata.",
      .fields = {attr<&G::media>("media", kMediaDoc).read_only(),
                 attr<&G::duration_seconds>("duration_seconds", "Duration in seconds, if known.").read_only(),
                 attr<&G::sample_rate>("sample_rate", "Sample rate in Hz, if known.").read_only(),
                 attr<&G::channels>("channels", "Number of audio channels, if known.").read_only()},
      .repr = {repr_of<&G::duration_seconds>("duration_seconds"), repr_of<&G::sample_rate>("sample_rate"),
               repr_of<&G::channels>("channels")},
  };
  return c;
}

// The two counts are documented as possibly unknown, while the texture and animation entries are
// documented as plain yes or no answers.
const RecordClass<llm::Generated3DModel>& generated_3d_model_class() {
  using G = llm::Generated3DModel;
  // All entries are read-only attributes bound straight to struct members, so renaming a member in
  // the engine breaks the build here, while the Python name in quotes stays as it is.
  static const RecordClass<G> c{
      .name = "Generated3DModel",
      .doc = "A single generated 3D model with optional mesh metadata.",
      .fields = {attr<&G::media>("media", kMediaDoc).read_only(),
                 attr<&G::vertex_count>("vertex_count", "Total vertex count, if known.").read_only(),
                 attr<&G::face_count>("face_count", "Total face/triangle count, if known.").read_only(),
                 attr<&G::has_textures>("has_textures", "Whether the model includes texture data.").read_only(),
                 attr<&G::has_animations>("has_animations", "Whether the model includes animation data.").read_only()},
      .repr = {repr_of<&G::vertex_count>("vertex_count"), repr_of<&G::face_count>("face_count"),
               repr_of<&G::has_textures>("has_textures"), repr_of<&G::has_animations>("has_animations")},
  };
  return c;
}

}  // namespace

// This slot takes its class description directly, since the class only carries constants and wraps
// no engine value.
TypeSlot media_type_type(&media_type_spec);
// From here on each slot names an engine type together with the function describing it. The two
// must belong together: the function returns a RecordClass of that same type.
TypeSlot media_output_type(&record_class_spec<llm::MediaOutput, media_output_class>);
TypeSlot generated_image_type(&record_class_spec<llm::GeneratedImage, generated_image_class>);
TypeSlot generated_video_type(&record_class_spec<llm::GeneratedVideo, generated_video_class>);
TypeSlot generated_audio_type(&record_class_spec<llm::GeneratedAudio, generated_audio_class>);
TypeSlot generated_3d_model_type(&record_class_spec<llm::Generated3DModel, generated_3d_model_class>);

}  // namespace ploven::py
