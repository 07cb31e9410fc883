#pragma once
// The one error type of the Valkey client.

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace ploven::valkey {

/// A failure of the Valkey client. `what()` is "<description> - <category>", for example
/// "Redis URL did not parse - InvalidClientConfig". Descriptions never hold a password.
/// A plain value: copy it to any thread.
class Error : public ploven::Error {
 public:
  enum class Kind : unsigned char {
    InvalidClientConfig,  // a URL or setting that cannot work; nothing was sent
    Io,                   // connecting, reading or writing failed, or the server closed the connection
    Protocol,             // the server sent bytes that are not the Redis protocol, or a reply beyond our bounds
    Response,             // the server answered with an error reply
    Type,                 // a reply of another shape than the command promises
  };

  Error(Kind kind, std::string description);

  Kind kind() const noexcept { return kind_; }
  /// The description alone, without the category.
  const std::string& description() const noexcept { return description_; }

 private:
  Kind kind_;
  std::string description_;
};

/// The category's name as it ends the display text ("InvalidClientConfig", "IoError", ...).
std::string_view kind_name(Error::Kind kind) noexcept;

}  // namespace ploven::valkey
