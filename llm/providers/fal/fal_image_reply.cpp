/*
 * Converts the JSON output of a finished fal image job into an ImageResult. Each reader parses the
 * output into a small record from fal_wire, maps its images with image_of, and lets image_result
 * add the count and the job's timing and cost. A reply that doesn't fit its record surfaces as a
 * serialization error whose prefix tells which reader failed.
 */
#include "llm/providers/fal/fal_media.h"

#include <algorithm>
#include <limits>

#include "platform/error/error.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {

// fal's image output records, read by key (or by position from an array).
namespace fal_wire {
struct Image {
  std::optional<std::string> url;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> content_type;
};
struct ImageOutput {
  std::vector<Image> images;
};
// Holds a single image, and serves both upscaling and background removal.
struct UpscaleOutput {
  Image image;
};
// The std::type_identity argument carries only the type that selects the overload. The spec is a
// function-local static, built once on first use, so the returned reference stays valid.
inline const auto& record_spec(std::type_identity<Image>) {
  static const auto spec = codec::record<Image>(
      "struct FalImage", codec::field("url", &Image::url), codec::field("width", &Image::width),
      codec::field("height", &Image::height), codec::field("content_type", &Image::content_type));
  return spec;
}
inline const auto& record_spec(std::type_identity<ImageOutput>) {
  // "images" is the one field marked optional, so an output without that key is not rejected for
  // lacking it.
  static const auto spec = codec::record<ImageOutput>(
      "struct FalImageOutput", codec::field("images", &ImageOutput::images, codec::Presence::Optional));
  return spec;
}
inline const auto& record_spec(std::type_identity<UpscaleOutput>) {
  static const auto spec =
      codec::record<UpscaleOutput>("struct FalUpscaleOutput", codec::field("image", &UpscaleOutput::image));
  return spec;
}
}  // namespace fal_wire

namespace {

using codec::Json;
using codec::JsonObject;

template <class T>
T read_output(const Json& output, std::string_view prefix) {
  // Only JsonError is translated; other exceptions pass through unchanged.
  try {
    return codec::read_json_value<T>(output);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(std::string(prefix) + e.what());
  }
}

GeneratedImage image_of(fal_wire::Image image, std::string_view default_type) {
  GeneratedImage out;
  out.media.url = std::move(image.url);
  // The default applies only when the reply names no type; a type that is present is used even if
  // empty. Only `url` has been moved from so far, so the view into content_type is still valid.
  out.media.media_type = MediaType::from_mime(image.content_type ? std::string_view(*image.content_type) : default_type);
  out.width = image.width;
  out.height = image.height;
  return out;
}

// The result of a job's images, with its timing and cost; the count saturates at 32 bits.
ImageResult image_result(std::vector<GeneratedImage> images, const ComputeResult& job) {
  ImageResult result;
  result.image_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(images.size(), std::numeric_limits<std::uint32_t>::max()));
  // Moved only after the count above has been taken from the list.
  result.images = std::move(images);
  result.timing = job.timing;
  result.cost = job.cost;
  return result;
}

}  // namespace

// ---- readers ----

ImageResult fal_image_result(ComputeResult job) {
  auto output = read_output<fal_wire::ImageOutput>(job.output, "failed to parse image output: ");
  std::vector<GeneratedImage> images;
  for (auto& image : output.images) images.push_back(image_of(std::move(image), "image/jpeg"));
  return image_result(std::move(images), job);
}

// An upscale gives exactly one image, with PNG as the fallback type where fal_image_result assumes
// JPEG.
ImageResult fal_upscale_result(ComputeResult job) {
  auto output = read_output<fal_wire::UpscaleOutput>(job.output, "failed to parse upscale output: ");
  std::vector<GeneratedImage> images;
  images.push_back(image_of(std::move(output.image), "image/png"));
  return image_result(std::move(images), job);
}

ImageResult fal_background_removal_result(ComputeResult job) {
  auto output = read_output<fal_wire::UpscaleOutput>(job.output, "fal bg removal: ");
  GeneratedImage image = image_of(std::move(output.image), "image/png");
  // Ensures the URL is set for this kind of result: a missing one becomes an empty string.
  if (!image.media.url) image.media.url.emplace();
  image.media.metadata = Json(JsonObject{});
  std::vector<GeneratedImage> images;
  images.push_back(std::move(image));
  ImageResult result = image_result(std::move(images), job);
  // image_result takes only timing and cost from the job, so its metadata can still be moved out
  // here. The other two readers don't pass it on.
  result.metadata = std::move(job.metadata);
  return result;
}

}  // namespace ploven::llm::providers
