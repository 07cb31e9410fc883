#pragma once
// URL pieces the hub client needs: percent-encoded paths, origins, and redirect targets.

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
/// `url` without its query and fragment, for error texts (a signed URL's query may hold a secret).
std::string without_query(std::string_view url);

}  // namespace ploven::model_cache::hub
