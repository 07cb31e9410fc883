/*
 * Maps each artifact variant to a field table and runs whole artifacts through one tagged-union
 * description. The record_spec overloads pair JSON keys with struct members, and the codec picks
 * one by type. read_into and write_into both hand the artifact's variant value to the codec with
 * kArtifactTag, so the two directions share the same key and names.
 */
#pragma once
// The JSON form of artifacts (artifact.h): each variant a record, tagged by "kind"; every field is
// written, an absent optional text as null. Included only where artifacts are read or written.

#include "llm/types/artifact.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/codec/tagged.h"

namespace ploven::llm {

namespace artifact {
using codec::Presence;
using codec::WriteRule;

// The std::type_identity argument carries no data; it only lets overload resolution choose the
// spec for a type without needing an Svg object.
inline const auto& record_spec(std::type_identity<Svg>) {
  // Built once, on the first call, and kept for the rest of the program, which is why returning a
  // reference to it is valid.
  static const auto spec =
      codec::record<Svg>("struct variant Artifact::Svg", codec::field("content", &Svg::content),
                         codec::field("title", &Svg::title).written(WriteRule::NullWhenAbsent));
  return spec;
}
inline const auto& record_spec(std::type_identity<CodeBlock>) {
  // A block with content "x" and neither language nor filename still writes both of those keys,
  // each as null.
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
  // Presence::Defaulted lets input omit metadata, while name and content must be there.
  static const auto spec = codec::record<Custom>(
      "struct variant Artifact::Custom", codec::field("name", &Custom::name), codec::field("content", &Custom::content),
      codec::field("metadata", &Custom::metadata, Presence::Defaulted));
  return spec;
}
}  // namespace artifact

// Markdown, Mermaid, Html, Latex and Json all have the single field "content", so only the "kind"
// value tells them apart.
inline constexpr codec::TagSpec kArtifactTag{"internally tagged enum Artifact", "kind", kArtifactNames};

template <class Source>
void read_into(Source& in, Artifact& out) {
  codec::read_union(in, out.value, kArtifactTag);
}
template <class Writer>
void write_into(Writer& out, const Artifact& artifact) {
  codec::write_union(out, artifact.value, kArtifactTag);
}

}  // namespace ploven::llm
