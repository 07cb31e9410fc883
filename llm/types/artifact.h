#pragma once
// Artifacts: typed rich content a model returned inline (SVG, code blocks, markdown, mermaid, HTML,
// LaTeX, JSON, custom payloads), and the scanner that lifts fenced blocks and SVG runs out of a text.
// Plain values; their JSON form is in artifact_codec.h.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/types/variant_value.h"
#include "platform/codec/json.h"
#include "platform/core/variant_kind.h"

namespace ploven::llm {

namespace artifact {
struct Svg {
  std::string content;
  std::optional<std::string> title;
  friend bool operator==(const Svg&, const Svg&) = default;
};
struct CodeBlock {
  std::optional<std::string> language;
  std::string content;
  std::optional<std::string> filename;
  friend bool operator==(const CodeBlock&, const CodeBlock&) = default;
};
/// Markdown, Mermaid, Html and Latex carry one text each.
struct Markdown {
  std::string content;
  friend bool operator==(const Markdown&, const Markdown&) = default;
};
struct Mermaid {
  std::string content;
  friend bool operator==(const Mermaid&, const Mermaid&) = default;
};
struct Html {
  std::string content;
  friend bool operator==(const Html&, const Html&) = default;
};
struct Latex {
  std::string content;
  friend bool operator==(const Latex&, const Latex&) = default;
};
struct Json {
  codec::Json content;
  friend bool operator==(const Json&, const Json&) = default;
};
/// `name` is the caller's own kind name.
struct Custom {
  std::string name;
  std::string content;
  codec::Json metadata;
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace artifact

extern template struct VariantValue<artifact::Svg, artifact::CodeBlock, artifact::Markdown, artifact::Mermaid,
                                    artifact::Html, artifact::Latex, artifact::Json, artifact::Custom>;

/// One typed artifact. A plain value.
struct Artifact {
  enum class Kind : std::uint8_t { Svg, CodeBlock, Markdown, Mermaid, Html, Latex, Json, Custom };
  using Variant = VariantValue<artifact::Svg, artifact::CodeBlock, artifact::Markdown, artifact::Mermaid,
                               artifact::Html, artifact::Latex, artifact::Json, artifact::Custom>;
  Variant value;

  Kind kind() const noexcept { return variant_kind<Kind::Custom>(value); }
  /// "svg", "code_block", ..., "custom".
  std::string_view kind_name() const noexcept;
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

inline constexpr std::array<std::string_view, 8> kArtifactNames = {"svg",  "code_block", "markdown", "mermaid",
                                                                   "html", "latex",      "json",     "custom"};

inline std::string_view Artifact::kind_name() const noexcept { return kArtifactNames[value.index()]; }

/// The fenced code blocks (in order), then the SVG runs outside them (in order), found in `text`.
/// Never fails; the contents are exact copies of substrings of `text`.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace ploven::llm
