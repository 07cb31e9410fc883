#pragma once
// ServiceError: the one error value of the model layer. Every provider, HTTP call, key lookup, wrapper,
// agent, compute job and media routine reports failure as one; its display text is what users read, and
// `is_retryable` is the single rule by which retry wrappers try again and fallback chains move on.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/error.h"

namespace ploven {

/// The payload of a non-success provider response: what the Python `ProviderError` exposes. A plain
/// value; held by `ServiceError` behind a shared immutable pointer so that the other variants stay small.
struct ProviderHttpError {
  std::string provider;
  std::uint16_t status = 0;
  std::string endpoint;
  std::optional<std::string> request_id;
  /// The structured error message taken from the body.
  std::optional<std::string> detail;
  /// The response body as text, cut to 4096 bytes by whoever builds the error.
  std::string raw_body;
  std::optional<std::uint64_t> retry_after_ms;

  friend bool operator==(const ProviderHttpError&, const ProviderHttpError&) = default;
};

/// Why a completion failed. A plain value; `message` is empty for `NoContent`.
struct CompletionErrorKind {
  enum class Kind : std::uint8_t { NoContent, ModelNotFound, InvalidResponse, Stream };
  Kind kind = Kind::NoContent;
  std::string message;

  static CompletionErrorKind no_content() { return {Kind::NoContent, {}}; }
  static CompletionErrorKind model_not_found(std::string model) { return {Kind::ModelNotFound, std::move(model)}; }
  static CompletionErrorKind invalid_response(std::string m) { return {Kind::InvalidResponse, std::move(m)}; }
  static CompletionErrorKind stream(std::string m) { return {Kind::Stream, std::move(m)}; }
  /// "model returned no content", "model not found: {}", "invalid response: {}", "stream error: {}".
  std::string display() const;
};

/// Why a compute job failed. A plain value; `detail` is never shown.
struct ComputeErrorKind {
  enum class Kind : std::uint8_t { JobFailed, Cancelled, QuotaExceeded };
  Kind kind = Kind::Cancelled;
  std::string message;
  std::optional<std::string> detail;
  /// JobFailed only: whether the job may be submitted again.
  bool retryable = false;

  static ComputeErrorKind job_failed(std::string m, std::optional<std::string> detail, bool retryable) {
    return {Kind::JobFailed, std::move(m), std::move(detail), retryable};
  }
  static ComputeErrorKind cancelled() { return {Kind::Cancelled, {}, {}, false}; }
  static ComputeErrorKind quota_exceeded(std::string m) { return {Kind::QuotaExceeded, std::move(m), {}, false}; }
  /// "job failed: {}", "job cancelled", "quota exceeded: {}".
  std::string display() const;
};

/// Why media was refused. A plain value; `detail` is never shown.
struct MediaErrorKind {
  enum class Kind : std::uint8_t { Invalid, TooLarge };
  Kind kind = Kind::Invalid;
  std::string message;
  std::optional<std::string> detail;
  std::uint64_t size = 0;
  std::uint64_t max = 0;

  static MediaErrorKind invalid(std::string m, std::optional<std::string> detail = std::nullopt) {
    return {Kind::Invalid, std::move(m), std::move(detail), 0, 0};
  }
  static MediaErrorKind too_large(std::uint64_t size, std::uint64_t max) { return {Kind::TooLarge, {}, {}, size, max}; }
  /// "invalid media: {}", "media too large: {} bytes (max {})".
  std::string display() const;
};

/// The fields of each variant of ServiceError, in the variants' fixed order.
namespace service_error {
struct Auth { std::string message; };
struct RateLimited { std::optional<std::uint64_t> retry_after_ms; };
struct Timeout { std::uint64_t elapsed_ms = 0; };
/// The status is kept for the retry rule but not shown.
struct Provider { std::string provider; std::string message; std::optional<std::uint16_t> status; };
struct ProviderHttp { std::shared_ptr<const ProviderHttpError> error; };
struct Validation { std::string message; std::optional<std::string> detail; };
struct ContentPolicy { std::string message; };
struct Unsupported { std::string message; };
struct Serialization { std::string message; };
/// `source` is the underlying failure, when there is one; it is not shown.
struct Request { std::string message; std::exception_ptr source; };
struct Completion { CompletionErrorKind kind; };
struct Compute { ComputeErrorKind kind; };
struct Media { MediaErrorKind kind; };
struct Tool { std::string message; std::optional<std::string> detail; };
/// A failure of caller-supplied code (a Python callback): `source` holds the caller's own error, which
/// the Python layer raises again unchanged.
struct Caller { std::string message; std::optional<std::string> context; std::exception_ptr source; };

using Details = std::variant<Auth, RateLimited, Timeout, Provider, ProviderHttp, Validation, ContentPolicy, Unsupported,
                             Serialization, Request, Completion, Compute, Media, Tool, Caller>;
}  // namespace service_error

/// The variants of ServiceError, in their fixed order (the index of `service_error::Details`).
enum class ServiceErrorKind : std::uint8_t {
  Auth,
  RateLimited,
  Timeout,
  Provider,
  ProviderHttp,
  Validation,
  ContentPolicy,
  Unsupported,
  Serialization,
  Request,
  Completion,
  Compute,
  Media,
  Tool,
  Caller,
};

/// A model-layer failure: a variant, its fields and its fixed display text (`what()`). A plain value:
/// copyable, movable, safe to hand between threads.
class ServiceError : public Error {
 public:
  explicit ServiceError(service_error::Details details);

  static ServiceError auth(std::string message);
  static ServiceError rate_limited(std::optional<std::uint64_t> retry_after_ms = std::nullopt);
  static ServiceError timeout(std::uint64_t elapsed_ms);
  static ServiceError provider(std::string provider, std::string message,
                              std::optional<std::uint16_t> status = std::nullopt);
  static ServiceError provider_http(ProviderHttpError error);
  static ServiceError validation(std::string message, std::optional<std::string> detail = std::nullopt);
  static ServiceError content_policy(std::string message);
  static ServiceError unsupported(std::string message);
  static ServiceError serialization(std::string message);
  static ServiceError request(std::string message, std::exception_ptr source = nullptr);
  static ServiceError completion(CompletionErrorKind kind);
  static ServiceError compute(ComputeErrorKind kind);
  static ServiceError media(MediaErrorKind kind);
  static ServiceError tool(std::string message, std::optional<std::string> detail = std::nullopt);
  static ServiceError caller(std::string message, std::optional<std::string> context = std::nullopt,
                            std::exception_ptr source = nullptr);

  ServiceErrorKind kind() const noexcept { return static_cast<ServiceErrorKind>(details_.index()); }
  const service_error::Details& details() const noexcept { return details_; }
  /// The fields of variant T, or nullptr when the error is another variant.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&details_);
  }
  /// The provider HTTP payload, or nullptr for every other variant.
  const ProviderHttpError* provider_http_error() const noexcept;

  /// Whether the failed call may be tried again, or handed to the next model of a fallback chain.
  bool is_retryable() const noexcept;
  /// The delay the provider asked for: that of ProviderHttp and RateLimited, none for the others.
  std::optional<std::uint64_t> retry_after_ms() const noexcept;

  /// The tail of a ProviderHttp text: the detail when present, else the first 200 characters (Unicode
  /// scalar values) of the body; then " (request-id={})" when a request id is known.
  static std::string body_tail(std::string_view raw_body, const std::optional<std::string>& detail,
                               const std::optional<std::string>& request_id);

 private:
  service_error::Details details_;
};

}  // namespace ploven
