#pragma once
// The Langfuse exporter: a tracing layer that turns closed workflow, pipeline, step, stage and model-call
// spans into ingestion events, and a dispatcher task that sends them in batches to the ingestion API.
// Closing a span never waits: events go through an unbounded queue to the dispatcher, which runs on the
// shared task runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/json.h"
#include "platform/runtime/task.h"
#include "platform/tracing/layer.h"
#include "platform/tracing/subscriber.h"
#include "telemetry/otel/http_post.h"

namespace ploven::telemetry {

/// Where the exporter sends, with which keys, how often. The secret key is never printed.
struct LangfuseConfig {
  std::string public_key;
  std::string secret_key;
  std::optional<std::string> host;  // absent: the Langfuse cloud
  std::uint64_t batch_size = 100;
  std::uint64_t flush_interval_ms = 5000;
};

/// The host used when the configuration names none.
inline constexpr std::string_view kLangfuseCloudHost = "https://cloud.langfuse.com";

/// The largest request body the ingestion API documents that it takes.
inline constexpr std::size_t kLangfuseRequestLimit = 3'500'000;

/// Sends `batch` (events in queue order) as {"batch": [...]}, in as many requests as keep each body within
/// `kLangfuseRequestLimit`. An event larger than that goes alone, with the longest texts of its body cut to
/// fit and marked as `otel::cut_longest_texts` does (as it is when cutting cannot make it fit); logs the outcome of each under
/// "ploven_telemetry::exporters::langfuse", at warn level a failure or the events a reply lists as
/// rejected, and reports nothing. An empty batch sends nothing.
rt::Task<void> langfuse_flush_batch(std::vector<codec::Json> batch, otel::HttpPoster& client, const std::string& host,
                                    const std::string& public_key, const std::string& secret_key);

/// Refuses, with tracing::TelemetryError "langfuse error: ...", a host that would carry the secret key
/// in clear text: http:// to anything but a loopback address.
void check_langfuse_host(std::string_view host);

/// Builds the layer of `config` and spawns its dispatcher on the shared runtime, so that it works from any
/// thread. Throws tracing::TelemetryError (nothing left running) for a host `check_langfuse_host` refuses.
std::unique_ptr<tracing::Layer> make_langfuse_layer(const LangfuseConfig& config, std::shared_ptr<otel::HttpPoster> client);

/// `init_langfuse`: builds the layer of `config` over a new stock HTTP client and attaches it to the
/// process-wide tracing install (replacing the exporter there), or, when there is none, makes a subscriber
/// of this layer alone the process-wide default (nothing happens when another default exists). Throws
/// tracing::TelemetryError for a refused host.
void install_langfuse(const LangfuseConfig& config);

/// Asks every running dispatcher to send what it holds (queued and buffered events) and waits until they
/// have, at most `timeout`. For the interpreter's exit.
void flush_langfuse(std::chrono::milliseconds timeout);

}  // namespace ploven::telemetry
