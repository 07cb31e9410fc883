#pragma once
// File access for prompt files, with failures as PromptError values of the Io kind: the operating
// system's description of the error and its number, "No such file or directory (os error 2)".

#include <filesystem>
#include <string>
#include <string_view>

namespace ploven::prompts {

/// The description of an errno value.
std::string os_error_text(int error);
/// Refuses a path holding a NUL byte (PromptError, Io).
void check_path(const std::filesystem::path& path);
/// The whole file as valid UTF-8 text. Throws PromptError (Io).
std::string read_text_file(const std::filesystem::path& path);
/// Replaces the file at `path` with `text`: written to a temporary file in the same directory (with the
/// old file's permissions), flushed, then renamed over the path. A failure removes the temporary file and
/// leaves the old file as it was. Throws PromptError (Io).
void replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace ploven::prompts
