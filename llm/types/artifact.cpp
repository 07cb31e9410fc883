/*
 * Lifts typed artifacts out of model text in two passes. The first finds closed fenced blocks,
 * picks a type from each info string and records the range each block covers. The second collects
 * SVG runs and uses those ranges to skip any that start inside a block, so it has to run after the
 * first.
 */
#include "llm/types/artifact.h"

#include <utility>

#include "platform/codec/text.h"

namespace ploven::llm {

// The one instantiation behind the header's `extern template`; the type list must match it there.
template struct VariantValue<artifact::Svg, artifact::CodeBlock, artifact::Markdown, artifact::Mermaid, artifact::Html,
                             artifact::Latex, artifact::Json, artifact::Custom>;

namespace {

constexpr std::string_view kFence = "```";

// Only the comparison is lower-cased: a "CPP" fence becomes a CodeBlock whose language is still
// "CPP". A "json" fence is a CodeBlock too, and an empty info string leaves the language unset.
Artifact fenced_artifact(std::string_view info, std::string_view body) {
  const std::string language = codec::ascii_lower(info);
  std::string content(body);
  if (language == "svg") return {artifact::Svg{std::move(content), std::nullopt}};
  if (language == "md" || language == "markdown") return {artifact::Markdown{std::move(content)}};
  if (language == "mermaid") return {artifact::Mermaid{std::move(content)}};
  if (language == "html") return {artifact::Html{std::move(content)}};
  if (language == "tex" || language == "latex") return {artifact::Latex{std::move(content)}};
  std::optional<std::string> hint;
  if (!info.empty()) hint = std::string(info);
  return {artifact::CodeBlock{std::move(hint), std::move(content), std::nullopt}};
}

// Where the fence that closes a block whose body starts at `body` stands: the next "```" right after a
// line feed; npos when the block is never closed.
std::size_t closing_fence(std::string_view text, std::size_t body) {
  // Backticks in the middle of a line don't close the block. A fence exactly at `body` does,
  // because the line feed ending the info line stands before it.
  for (std::size_t from = body;;) {
    const std::size_t at = text.find(kFence, from);
    if (at == std::string_view::npos) return at;
    if (at > 0 && text[at - 1] == '\n') return at;
    from = at + kFence.size();
  }
}

// Half-open byte range of a block, both fences included.
struct Region {
  std::size_t begin;
  std::size_t end;
};

void fenced_blocks(std::string_view text, std::vector<Artifact>& out, std::vector<Region>& regions) {
  std::size_t i = 0;
  while (i + kFence.size() <= text.size()) {
    if (text.compare(i, kFence.size(), kFence) != 0) {
      ++i;
      continue;
    }
    const std::size_t info_start = i + kFence.size();
    const std::size_t line_end = text.find('\n', info_start);
    // For "```py\nx\n```", line_end is 5, the body starts at 6 and close is 8; the body is "x" and
    // the region is [0, 11).
    const std::size_t close = line_end == std::string_view::npos ? line_end : closing_fence(text, line_end + 1);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    // The line feed before the closing fence is not part of the body. When close equals
    // body_start, subtracting one would put the end before the start and wrap the length.
    const std::size_t body_start = line_end + 1;
    // A closing fence on the line right after the opening one leaves an empty body.
    const std::size_t body_end = close > body_start ? close - 1 : body_start;
    out.push_back(fenced_artifact(codec::trim_unicode_whitespace(text.substr(info_start, line_end - info_start)),
                                  text.substr(body_start, body_end - body_start)));
    i = close + kFence.size();
    // `i` has already moved past the block, so the opening position is recovered from info_start.
    regions.push_back({info_start - kFence.size(), i});
  }
}

bool inside(const std::vector<Region>& regions, std::size_t at) {
  for (const Region& region : regions) {
    if (region.begin <= at && at < region.end) return true;
  }
  return false;
}

void svg_runs(std::string_view text, const std::vector<Region>& regions, std::vector<Artifact>& out) {
  constexpr std::string_view kOpen = "<svg";
  constexpr std::string_view kClose = "</svg>";
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = text.find(kOpen, from);
    if (start == std::string_view::npos) return;
    if (inside(regions, start)) {
      from = start + kOpen.size();
      continue;
    }
    const std::size_t close = text.find(kClose, start);
    // With no closing tag after this start, no later start can have one either.
    if (close == std::string_view::npos) return;
    const std::size_t end = close + kClose.size();
    out.push_back({artifact::Svg{std::string(text.substr(start, end - start)), std::nullopt}});
    from = end;
  }
}

}  // namespace

std::vector<Artifact> extract_inline_artifacts(std::string_view text) {
  std::vector<Artifact> found;
  std::vector<Region> regions;
  fenced_blocks(text, found, regions);
  // Appended after all fenced blocks, so the result is not in text order when an SVG run precedes
  // a block.
  svg_runs(text, regions, found);
  return found;
}

}  // namespace ploven::llm
