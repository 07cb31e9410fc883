#pragma once
// Artifacts: typed rich content a model returned inline (SVG, code blocks, markdown, mermaid, HTML,
// LaTeX, JSON, custom payloads), and the scanner that lifts fenced blocks and SVG runs out of a text.
// Tagged by "kind"; every field is written, an absent optional text as null.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/tagged.h"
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

using codec::Presence;
using codec::WriteRule;

inline const auto& record_spec(std::type_identity<Svg>) {
  static const auto spec =
      codec::record<Svg>("struct variant Artifact::Svg", codec::field("content", &Svg::content),
                         codec::field("title", &Svg::title).written(WriteRule::NullWhenAbsent));
  return spec;
}
inline const auto& record_spec(std::type_identity<CodeBlock>) {
  static const auto spec = codec::record<CodeBlock>(
      "struct variant Artifact::CodeBlock", codec::field("language", &CodeBlock::language).written(WriteRule::NullWhenAbsent),
      codec::field("content", &CodeBlock::content),
      codec::field("filename", &CodeBlock::filename).written(WriteRule::NullWhenAbsent));
  return spec;
}
inline const auto& record_spec(std::type_identity<Markdown>) {
  static const auto spec =
      codec::record<Markdown>("struct variant Artifact::Markdown", codec::field("content", &Markdown::content));
  return spec;
}
inline const auto& record_spec(std::type_identity<Mermaid>) {
  static const auto spec =
      codec::record<Mermaid>("struct variant Artifact::Mermaid", codec::field("content", &Mermaid::content));
  return spec;
}
inline const auto& record_spec(std::type_identity<Html>) {
  static const auto spec = codec::record<Html>("struct variant Artifact::Html", codec::field("content", &Html::content));
  return spec;
}
inline const auto& record_spec(std::type_identity<Latex>) {
  static const auto spec = codec::record<Latex>("struct variant Artifact::Latex", codec::field("content", &Latex::content));
  return spec;
}
inline const auto& record_spec(std::type_identity<Json>) {
  static const auto spec = codec::record<Json>("struct variant Artifact::Json", codec::field("content", &Json::content));
  return spec;
}
inline const auto& record_spec(std::type_identity<Custom>) {
  static const auto spec = codec::record<Custom>(
      "struct variant Artifact::Custom", codec::field("name", &Custom::name), codec::field("content", &Custom::content),
      codec::field("metadata", &Custom::metadata, Presence::Defaulted));
  return spec;
}
}  // namespace artifact

/// One typed artifact. A plain value.
struct Artifact {
  enum class Kind : std::uint8_t { Svg, CodeBlock, Markdown, Mermaid, Html, Latex, Json, Custom };
  using Variant = std::variant<artifact::Svg, artifact::CodeBlock, artifact::Markdown, artifact::Mermaid,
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
inline constexpr codec::TagSpec kArtifactTag{"internally tagged enum Artifact", "kind", kArtifactNames};

inline std::string_view Artifact::kind_name() const noexcept { return kArtifactNames[value.index()]; }

template <class Source>
void read_into(Source& in, Artifact& out) {
  codec::read_union(in, out.value, kArtifactTag);
}
template <class Writer>
void write_into(Writer& out, const Artifact& artifact) {
  codec::write_union(out, artifact.value, kArtifactTag);
}

/// The fenced code blocks (in order), then the SVG runs outside them (in order), found in `text`.
/// Never fails; the contents are exact copies of substrings of `text`.
std::vector<Artifact> extract_inline_artifacts(std::string_view text);

}  // namespace ploven::llm
