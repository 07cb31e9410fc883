#pragma once
// The notice that a model's weights are published under a non-commercial licence: logged once per
// (backend, model) pair for the life of the process, at WARN under "ploven_audio::nc_license".
// Informative only: it checks and refuses nothing.

#include <string_view>

namespace ploven::audio {

inline constexpr std::string_view kNcLicenseTarget = "ploven_audio::nc_license";

/// Records the pair and, the first time it is seen, emits the notice with the fields `backend`,
/// `model` and `license`. The pair is recorded also when WARN is disabled, so the notice never comes
/// back for it. Any thread.
void record_nc_license_notice(std::string_view backend, std::string_view model, std::string_view license);

}  // namespace ploven::audio
