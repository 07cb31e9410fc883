/*
 * Emits a licence warning once for each backend and model pair, remembering the pairs in a
 * process-wide set behind a mutex.
 */
#include "audio/license.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/tracing/tracing.h"

namespace ploven::audio {

void record_nc_license_notice(std::string_view backend, std::string_view model, std::string_view license) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> seen;
  std::pair<std::string, std::string> key{std::string(backend), std::string(model)};
  {
    std::lock_guard lock(mutex);
    // Testing and recording in one insert lets just one of several racing callers go on. The
    // licence is not in the key, so a known pair with another licence stays silent.
    if (!seen.insert(std::move(key)).second) return;
  }
  // Emitted after the lock is released, so a slow sink holds up no other caller.
  const std::string message = "Loaded under " + std::string(license) +
                              " \u2014 non-commercial use only without separate authorial license. Confirm your "
                              "deployment is non-commercial OR has obtained commercial licensing from the model author.";
  PLOVEN_EVENT(tracing::Level::Warn, kNcLicenseTarget, message, {"backend", backend}, {"model", model},
               {"license", license});
}

}  // namespace ploven::audio
