#pragma once
// The OTLP trace exporter over HTTP: each batch is one POST of the export request in binary protobuf
// ("application/x-protobuf") to the configured URL, with the configured headers and the exporter's
// User-Agent (unless the headers name one). A status from 400 to 599, a transport failure or a time-out
// fails that export; the processor goes on with the next. A partial success in a 2xx answer is reported.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/otel/exporter.h"
#include "telemetry/otel/http_post.h"

namespace ploven::telemetry {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

/// `value` with each "%XX" replaced by that byte, when the whole value is valid percent-encoding of
/// UTF-8 text; otherwise `value` exactly as given.
std::string percent_decode_header_value(std::string_view value);

/// The headers every export sends: `configured` (values percent-decoded), then those of
/// OTEL_EXPORTER_OTLP_TRACES_HEADERS and OTEL_EXPORTER_OTLP_HEADERS ("name=value,...") whose names the
/// configuration does not set.
HeaderPairs otlp_http_headers(const HeaderPairs& configured);

/// An exporter that posts to `endpoint` (used unchanged: the full URL of the collector's traces
/// resource) through `poster`. Throws otel::OtelError for an endpoint that is not an http or https URL.
std::unique_ptr<otel::SpanExporter> make_otlp_http_exporter(std::shared_ptr<otel::HttpPoster> poster,
                                                            std::string endpoint, HeaderPairs headers);

}  // namespace ploven::telemetry
