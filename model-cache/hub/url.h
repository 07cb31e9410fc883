#pragma once
// URL pieces the hub client needs: percent-encoded paths, origins, and redirect targets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ploven::model_cache::hub {

/// `path` with every byte outside the unreserved set and "/" percent-encoded ("a b/c" -> "a%20b/c").
std::string encode_path(std::string_view path);
/// "scheme://host:port" in lower case with the default port made explicit; nullopt when `url` is not
/// an absolute http(s) URL.
std::optional<std::string> origin_of(std::string_view url);
/// `location` resolved against `base` (absolute, scheme-relative, absolute-path or relative); nullopt
/// when the result is not http(s).
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);
/// `url` without its query and fragment, for error texts (a signed URL's query may hold a secret), cut
/// as a quoted value is (`codec::caller_text`): a file name from the caller may be of any length.
std::string without_query(std::string_view url);
/// The scheme `reference` begins with, in lower case ("file" of "FILE:///x"), or nullopt for a relative
/// reference. A relative reference cannot hold a colon before its first "/", so any such prefix of
/// letters, digits, "+", "-" and "." after a letter is a scheme.
std::optional<std::string> scheme_of(std::string_view reference);
/// `text` for an error message, escaped as the debug form escapes it (a NUL as \0, a control character
/// as \u{hex}; `codec::debug_quoted`) but without the quotes; at most `limit` bytes of `text` (cut
/// between characters), then "...".
std::string shown(std::string_view text, std::size_t limit = 256);

}  // namespace ploven::model_cache::hub
