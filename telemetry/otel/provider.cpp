#include "telemetry/otel/provider.h"

#include <mutex>

namespace ploven::otel {

namespace {

// Never destroyed: threads may still close spans while the process exits.
struct GlobalProvider {
  std::mutex mutex;
  std::shared_ptr<TracerProvider> provider;
};
GlobalProvider& global() {
  static auto* slot = new GlobalProvider();
  return *slot;
}

}  // namespace

Tracer make_tracer(std::shared_ptr<TracerProvider> provider, std::string name) {
  return Tracer{std::move(provider), std::make_shared<const std::string>(std::move(name))};
}

void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  std::shared_ptr<TracerProvider> previous;
  {
    std::lock_guard lock(global().mutex);
    previous = std::exchange(global().provider, std::move(provider));
  }
  // `previous` goes here, outside the lock: its shutdown may wait for an export.
}

std::shared_ptr<TracerProvider> global_tracer_provider() {
  std::lock_guard lock(global().mutex);
  return global().provider;
}

}  // namespace ploven::otel
