/*
 * Routes the image, video and 3D operations through with_role, which applies the matching defaults
 * slot and then calls the host method. An empty slot sends the request to the host as it came.
 */
#include "llm/providers/custom/custom.h"

#include <utility>

#include "llm/providers/custom/custom_role_call.h"

namespace ploven::llm {

rt::Task<ImageResult> CustomProvider::generate_image(ImageRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::image_generation, defaults::kImageOperation,
                           &CustomProviderHost::generate_image, std::move(request));
}

rt::Task<ImageResult> CustomProvider::upscale_image(UpscaleRequest request) const {
  // Upscaling has a slot of its own, so defaults set for image generation do not affect it, even
  // though both return an ImageResult.
  return detail::with_role(host_, roles_, &CustomRoleDefaults::upscaling, defaults::kUpscaleOperation,
                           &CustomProviderHost::upscale_image, std::move(request));
}

rt::Task<VideoResult> CustomProvider::text_to_video(VideoRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::video, defaults::kVideoOperation,
                           &CustomProviderHost::text_to_video, std::move(request));
}

rt::Task<VideoResult> CustomProvider::image_to_video(VideoRequest request) const {
  // Shares the slot and operation name of text_to_video, so a hook cannot tell the two apart by
  // name. Only the host method separates them, and a mix-up would still compile.
  return detail::with_role(host_, roles_, &CustomRoleDefaults::video, defaults::kVideoOperation,
                           &CustomProviderHost::image_to_video, std::move(request));
}

rt::Task<ThreeDResult> CustomProvider::generate_3d(ThreeDRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::three_d, defaults::kThreeDOperation,
                           &CustomProviderHost::generate_3d, std::move(request));
}

rt::Task<ImageResult> CustomProvider::remove_background(BackgroundRemovalRequest request) const {
  return detail::with_role(host_, roles_, &CustomRoleDefaults::background_removal,
                           defaults::kBackgroundRemovalOperation, &CustomProviderHost::remove_background,
                           std::move(request));
}

}  // namespace ploven::llm
