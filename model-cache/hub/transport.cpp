#include "model-cache/hub/transport.h"

namespace ploven::model_cache::hub {

std::shared_ptr<Transport> default_transport() { return nullptr; }

}  // namespace ploven::model_cache::hub
