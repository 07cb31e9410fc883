#pragma once
// The exporters' POST over the system's HTTP client (llm/http): the stock client, with its connection
// pool, on the shared runtime's reactor.

#include <memory>

#include "telemetry/otel/http_post.h"

namespace ploven::telemetry {

/// A poster over a new stock HTTP client of the default configuration. A transport failure throws the
/// client's ServiceError, whose text carries no header value.
std::shared_ptr<otel::HttpPoster> make_http_poster();

}  // namespace ploven::telemetry
