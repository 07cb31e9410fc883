#pragma once
// Reading the PEM files of TLS identities whole, with the operating system's description of a failure.

#include <optional>
#include <string>

namespace ploven::net {

/// Appends the whole file at `path` to `out`. On failure gives the system's text, "<description> (os error
/// N)" (a missing file, missing permission, a directory), and `out` may hold part of the file.
std::optional<std::string> read_pem_file(const std::string& path, std::string& out);

}  // namespace ploven::net
