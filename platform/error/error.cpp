/*
 * Builds the text of a model-layer failure and answers the questions callers ask of it afterwards.
 * Each factory wraps its arguments in one alternative of the details variant and passes it to the
 * constructor, which renders the text once, hands it to the base class and keeps the details. The
 * kinds nested in completion, compute and media errors render their own part, and the outer text
 * puts a prefix before it. The retry queries read the stored details, not the text, so rewording a
 * message changes no retry decision.
 */
#include "platform/error/error.h"

#include <utility>

#include "platform/codec/text.h"

namespace ploven {

namespace me = service_error;

std::string CompletionErrorKind::display() const {
  switch (kind) {
    case Kind::NoContent: return "model returned no content";
    case Kind::ModelNotFound: return "model not found: " + message;
    case Kind::InvalidResponse: return "invalid response: " + message;
    case Kind::Stream: return "stream error: " + message;
  }
  // Reached only if `kind` holds a value outside its enumerators; the switch has no default, so
  // this keeps the function from running off its end.
  return message;
}

std::string ComputeErrorKind::display() const {
  switch (kind) {
    case Kind::JobFailed: return "job failed: " + message;
    case Kind::Cancelled: return "job cancelled";
    case Kind::QuotaExceeded: return "quota exceeded: " + message;
  }
  return message;
}

// TooLarge is worded from `size` and `max` alone, so a `message` set beside it is not shown: size
// 300 and max 200 give "media too large: 300 bytes (max 200)".
std::string MediaErrorKind::display() const {
  switch (kind) {
    case Kind::Invalid: return "invalid media: " + message;
    case Kind::TooLarge:
      return "media too large: " + std::to_string(size) + " bytes (max " + std::to_string(max) + ")";
  }
  return message;
}

namespace {

// The visitor has one overload per alternative and no catch-all, so an alternative added to
// Details without a text here fails to compile.
std::string display(const me::Details& details) {
  struct Visitor {
    std::string operator()(const me::Auth& e) const { return "authentication failed: " + e.message; }
    std::string operator()(const me::RateLimited& e) const {
      if (!e.retry_after_ms) return "rate limited";
      return "rate limited: retry after " + std::to_string(*e.retry_after_ms) + "ms";
    }
    std::string operator()(const me::Timeout& e) const { return "timed out after " + std::to_string(e.elapsed_ms) + "ms"; }
    std::string operator()(const me::Provider& e) const { return e.provider + " error: " + e.message; }
    // `error` must not be null here; provider_http always fills it. Status 503 from provider "p"
    // at "/v1" with body "busy", no detail and request id "r1" reads "p HTTP 503 at /v1: busy
    // (request-id=r1)".
    std::string operator()(const me::ProviderHttp& e) const {
      const ProviderHttpError& http = *e.error;
      return http.provider + " HTTP " + std::to_string(http.status) + " at " + http.endpoint + ": " +
             ServiceError::body_tail(http.raw_body, http.detail, http.request_id);
    }
    std::string operator()(const me::Validation& e) const { return "invalid input: " + e.message; }
    std::string operator()(const me::ContentPolicy& e) const { return "content policy violation: " + e.message; }
    std::string operator()(const me::Unsupported& e) const { return "unsupported: " + e.message; }
    std::string operator()(const me::Serialization& e) const { return "serialization error: " + e.message; }
    std::string operator()(const me::Request& e) const { return "request failed: " + e.message; }
    std::string operator()(const me::Completion& e) const { return "completion error: " + e.kind.display(); }
    std::string operator()(const me::Compute& e) const { return "compute error: " + e.kind.display(); }
    std::string operator()(const me::Media& e) const { return "media error: " + e.kind.display(); }
    std::string operator()(const me::Tool& e) const { return "tool error: " + e.message; }
    std::string operator()(const me::Caller& e) const {
      std::string text = "caller error";
      if (e.context) text += " in `" + *e.context + "`";
      return text + ": " + e.message;
    }
  };
  return std::visit(Visitor{}, details);
}

}  // namespace

// The base class is initialised before the member, so display reads `details` while it is still
// whole and only then is it moved from.
ServiceError::ServiceError(me::Details details) : Error(display(details)), details_(std::move(details)) {}

ServiceError ServiceError::auth(std::string message) { return ServiceError(me::Auth{std::move(message)}); }
ServiceError ServiceError::rate_limited(std::optional<std::uint64_t> retry_after_ms) {
  return ServiceError(me::RateLimited{retry_after_ms});
}
ServiceError ServiceError::timeout(std::uint64_t elapsed_ms) { return ServiceError(me::Timeout{elapsed_ms}); }
ServiceError ServiceError::provider(std::string provider, std::string message, std::optional<std::uint16_t> status) {
  return ServiceError(me::Provider{std::move(provider), std::move(message), status});
}
// The payload is moved into one shared const object, so copies of the error share it instead of
// copying the response body.
ServiceError ServiceError::provider_http(ProviderHttpError error) {
  return ServiceError(me::ProviderHttp{std::make_shared<const ProviderHttpError>(std::move(error))});
}
ServiceError ServiceError::validation(std::string message, std::optional<std::string> detail) {
  return ServiceError(me::Validation{std::move(message), std::move(detail)});
}
ServiceError ServiceError::content_policy(std::string message) { return ServiceError(me::ContentPolicy{std::move(message)}); }
ServiceError ServiceError::unsupported(std::string message) { return ServiceError(me::Unsupported{std::move(message)}); }
ServiceError ServiceError::serialization(std::string message) { return ServiceError(me::Serialization{std::move(message)}); }
ServiceError ServiceError::request(std::string message, std::exception_ptr source) {
  return ServiceError(me::Request{std::move(message), std::move(source)});
}
ServiceError ServiceError::completion(CompletionErrorKind kind) { return ServiceError(me::Completion{std::move(kind)}); }
ServiceError ServiceError::compute(ComputeErrorKind kind) { return ServiceError(me::Compute{std::move(kind)}); }
ServiceError ServiceError::media(MediaErrorKind kind) { return ServiceError(me::Media{std::move(kind)}); }
ServiceError ServiceError::tool(std::string message, std::optional<std::string> detail) {
  return ServiceError(me::Tool{std::move(message), std::move(detail)});
}
ServiceError ServiceError::caller(std::string message, std::optional<std::string> context, std::exception_ptr source) {
  return ServiceError(me::Caller{std::move(message), std::move(context), std::move(source)});
}

const ProviderHttpError* ServiceError::provider_http_error() const noexcept {
  const auto* http = get_if<me::ProviderHttp>();
  return http != nullptr ? http->error.get() : nullptr;
}

// The unchecked get_if dereferences below rely on kind() being the variant's index:
// ServiceErrorKind and Details must keep the same order.
bool ServiceError::is_retryable() const noexcept {
  switch (kind()) {
    case ServiceErrorKind::RateLimited:
    case ServiceErrorKind::Timeout:
    case ServiceErrorKind::Request:
      return true;
    case ServiceErrorKind::Provider: {
      const auto& status = get_if<me::Provider>()->status;
      // A missing status counts as retryable; otherwise 503 gives true and 400 gives false.
      return !status || *status >= 500;
    }
    case ServiceErrorKind::ProviderHttp: {
      const std::uint16_t status = provider_http_error()->status;
      return status == 429 || status >= 500;
    }
    case ServiceErrorKind::Compute: {
      const ComputeErrorKind& compute = get_if<me::Compute>()->kind;
      // The flag counts only for JobFailed; a cancelled job or an exceeded quota stays final even
      // if `retryable` is set.
      return compute.kind == ComputeErrorKind::Kind::JobFailed && compute.retryable;
    }
    // A kind added later is not retried until it gets a case above.
    default:
      return false;
  }
}

// Independent of is_retryable: a ProviderHttp error with status 404 still reports the delay it
// carries.
std::optional<std::uint64_t> ServiceError::retry_after_ms() const noexcept {
  if (const ProviderHttpError* http = provider_http_error()) return http->retry_after_ms;
  if (const auto* limited = get_if<me::RateLimited>()) return limited->retry_after_ms;
  return std::nullopt;
}

std::string ServiceError::body_tail(std::string_view raw_body, const std::optional<std::string>& detail,
                                   const std::optional<std::string>& request_id) {
  constexpr std::size_t kShownCharacters = 200;
  // What counts is whether `detail` is set, not whether it has text: a set but empty detail still
  // replaces the body.
  std::string tail = detail ? *detail : std::string(codec::first_characters(raw_body, kShownCharacters));
  // Added after the cut, so a long body never pushes the request id out of the text.
  if (request_id) tail += " (request-id=" + *request_id + ")";
  return tail;
}

}  // namespace ploven
