// apply_role_defaults instantiated for music, video and 3-D model generation.
// The compute roles are spread over three files (role_defaults_*.cpp), so that none compiles for long.

#include "llm/defaults/apply_role_defaults.h"
#include "llm/types/compute_codec.h"

namespace ploven::llm::defaults {

template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<MusicRequest>&, std::string_view,
                                            MusicRequest&);
template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<VideoRequest>&, std::string_view,
                                            VideoRequest&);
template rt::Task<void> apply_role_defaults(const RoleProviderDefaults<ThreeDRequest>&, std::string_view,
                                            ThreeDRequest&);

}  // namespace ploven::llm::defaults
