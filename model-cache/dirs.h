#pragma once
// The user's directories, read afresh on every call; nothing here touches the file system.

#include <filesystem>
#include <optional>

namespace ploven::model_cache {

/// The home directory: `HOME` when it is set and not empty, else the current user's entry in the
/// password database; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

/// The per-user cache directory by the XDG rules: `XDG_CACHE_HOME` when it holds an absolute path,
/// else ".cache" under `home_dir()`; nullopt without either.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace ploven::model_cache
