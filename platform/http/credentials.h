#pragma once
// The credentials a request carries, gathered so that reply text that echoes them never reaches an error or
// a log line: gateways and misconfigured servers echo the Authorization header or the key in error bodies,
// request ids and headers.
//
//     RequestCredentials secrets = RequestCredentials::of(request.headers, request.query);
//     std::string shown = secrets.redact(reply_text);   // every form of every credential is "<redacted>"

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace ploven::http {

/// What replaces a credential in reply text.
inline constexpr std::string_view kRedactedCredential = "<redacted>";

/// Every form in which a request's credentials may come back. A plain value.
class RequestCredentials {
 public:
  /// The credentials of the headers that `is_credential_header` names and of the query pairs so named (or
  /// named "key"): each value, the token after an authorization scheme ("Bearer <key>" gives the key), and
  /// for a Basic credential its decoded "user:password" and the password (the user when the password is
  /// empty); each of these also in base64.
  static RequestCredentials of(const HttpHeaders& headers, const HttpHeaders& query = {});

  /// Adds one secret and its base64 form. Secrets shorter than `kShortest` bytes are not taken: replacing
  /// them would shred ordinary text without hiding anything worth hiding.
  void add(std::string_view secret);
  bool empty() const noexcept { return forms_.empty(); }

  /// `text` with every form replaced by `kRedactedCredential`, longer forms first.
  std::string redact(std::string_view text) const;
  void redact_in_place(std::string& text) const;
  void redact_in_place(HttpHeaders& headers) const;

  static constexpr std::size_t kShortest = 4;

 private:
  void add_form(std::string form);
  std::vector<std::string> forms_;  // longest first, no repeats
};

}  // namespace ploven::http
