/*
 * Collects a request's secrets into one list of strings and overwrites their occurrences in reply
 * text with a fixed marker. Header and query values pass through add, which derives the base64
 * form, to add_form, which keeps the list ordered by length and free of repeats. Redaction walks
 * the list front to back and relies on that order.
 */
#include "platform/http/credentials.h"

#include <algorithm>

#include "platform/codec/base64.h"
#include "platform/codec/text.h"

namespace ploven::http {
namespace {

// "Scheme token": the token, when the value has that shape.
std::string_view token_after_scheme(std::string_view value) noexcept {
  value = codec::trim_blanks(value);
  const std::size_t blank = value.find(' ');
  // A bare key with no scheme yields an empty token, which add then drops as too short.
  if (blank == std::string_view::npos) return {};
  return codec::trim_blanks(value.substr(blank + 1));
}

// A Basic credential's "user:password" when the token is strict base64 of text holding a colon.
std::string decoded_basic(std::string_view token) {
  try {
    std::vector<std::uint8_t> bytes = codec::base64_decode_strict(token);
    std::string pair(bytes.begin(), bytes.end());
    return pair.find(':') == std::string::npos ? std::string() : pair;
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

RequestCredentials RequestCredentials::of(const HttpHeaders& headers, const HttpHeaders& query) {
  RequestCredentials out;
  for (const auto& [name, value] : headers) {
    if (!is_credential_header(name)) continue;
    out.add(value);
    const std::string_view token = token_after_scheme(value);
    out.add(token);
    if (!codec::ascii_equals_ignoring_case(codec::trim_blanks(value).substr(0, 6), "basic ")) continue;
    const std::string pair = decoded_basic(token);
    if (pair.empty()) continue;
    out.add(pair);
    const std::size_t colon = pair.find(':');
    const std::string_view password = std::string_view(pair).substr(colon + 1);
    // For "abcd1234:" the password is empty, so the user "abcd1234" is taken as the secret.
    out.add(password.empty() ? std::string_view(pair).substr(0, colon) : password);
  }
  for (const auto& [name, value] : query) {
    if (name == "key" || is_credential_header(name)) out.add(value);
  }
  return out;
}

void RequestCredentials::add(std::string_view secret) {
  if (secret.size() < kShortest) return;
  add_form(std::string(secret));
  // Four bytes encode to eight characters ending in "==", so six are kept.
  std::string encoded = codec::base64_encode(secret);
  // Embedded in other text the padding may differ: the unpadded form matches both.
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  add_form(std::move(encoded));
}

void RequestCredentials::add_form(std::string form) {
  if (form.size() < kShortest || std::find(forms_.begin(), forms_.end(), form) != forms_.end()) return;
  // Inserting before the first shorter form keeps the order; forms of equal length stay in order
  // of arrival.
  const auto at = std::find_if(forms_.begin(), forms_.end(), [&](const std::string& f) { return f.size() < form.size(); });
  forms_.insert(at, std::move(form));
}

void RequestCredentials::redact_in_place(std::string& text) const {
  // Were "password" replaced before "user:password", the longer form would no longer match and
  // "user:" would stay readable.
  for (const std::string& form : forms_) {
    // The search resumes after the marker: a secret such as "redacted" occurs inside it and would
    // otherwise be replaced without end.
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + kRedactedCredential.size())) {
      text.replace(at, form.size(), kRedactedCredential);
    }
  }
}

void RequestCredentials::redact_in_place(HttpHeaders& headers) const {
  // Only values are rewritten; header names stay as they came.
  for (auto& header : headers) redact_in_place(header.second);
}

std::string RequestCredentials::redact(std::string_view text) const {
  std::string out(text);
  redact_in_place(out);
  return out;
}

}  // namespace ploven::http
