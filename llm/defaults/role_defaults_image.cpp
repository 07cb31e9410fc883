// apply_role_defaults instantiated for the image roles: generation, upscaling and background removal.
// The compute roles are spread over three files (role_defaults_*.cpp), so that none compiles for long.

#include "llm/defaults/apply_role_defaults.h"
#include "llm/types/compute_codec.h"

namespace ploven::llm::defaults {

template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<ImageRequest>&, std::string_view,
                                            ImageRequest&);
template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<UpscaleRequest>&, std::string_view,
                                            UpscaleRequest&);
template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<BackgroundRemovalRequest>&, std::string_view,
                                            BackgroundRemovalRequest&);

}  // namespace ploven::llm::defaults
