#pragma once
// Content kind and MIME detection: the classifiers by MIME type and by file extension, the sniffer that
// recognises a format from its leading bytes, and the two detectors that combine them (bytes in memory
// with an optional declared MIME type and file name; a file on disk). Pure functions; none fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/types/media_source.h"

namespace ploven::llm::detect {

/// What the sniffer recognised: the format's MIME type and its usual extension (static texts).
struct Sniffed {
  std::string_view mime;
  std::string_view extension;
};

/// The first format of the sniffer's ordered list whose signature matches `bytes`, or nullopt.
std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes);

/// The kind a MIME type names (letter case ignored; parameters stay part of the subtype).
ContentKind kind_from_mime(std::string_view mime);
/// The kind a file extension (without its dot) names, letter case ignored.
ContentKind kind_from_extension(std::string_view extension);

/// The extension of a path's last component: the text after its last "."; none for a component that
/// is ".." or whose only "." is its first character. May be empty (a name ending in ".").
std::optional<std::string_view> extension_of(std::string_view name);

struct Detected {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime;
  friend bool operator==(const Detected&, const Detected&) = default;
};

/// Declared MIME first, then the sniffed bytes (stopping at the first signature that matches), then
/// the file name's extension; `other` last.
Detected detect_kind_and_mime(std::optional<std::span<const std::uint8_t>> bytes,
                              const std::optional<std::string>& declared_mime,
                              const std::optional<std::string>& file_name);

/// Sniffs at most the first 8192 bytes of the file, else goes by its extension. An unreadable file
/// falls back to the extension. Blocking: call it from the blocking pool.
Detected detect_from_path(const std::filesystem::path& path);

/// The extension under which a store writes content of `mime` ("png" for "image/png"), or nullopt.
std::optional<std::string_view> extension_for_mime(std::string_view mime);

}  // namespace ploven::llm::detect
