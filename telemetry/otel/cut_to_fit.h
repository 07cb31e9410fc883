#pragma once
// Shrinking one telemetry item (a span, an ingestion event) that is larger than its collector takes: its
// longest texts are cut, longest first, just far enough for the item to fit, each cut marked in the text,
// so that the item arrives with the rest of it intact instead of being refused whole.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace ploven::otel {

/// Cuts the longest of `texts` (the item's own strings) to one common length, on a character boundary,
/// each followed by " ... [truncated N bytes]" with N the bytes cut off, choosing the length so that
/// `measure()` (the size of the item that holds the texts, in bytes) is at most `limit`. Texts at or
/// below that length stay whole. True when the item fits (at once, or once cut); false when cutting every
/// text cannot make it fit, and then the texts are as they were.
bool cut_longest_texts(std::span<std::string* const> texts, std::size_t limit,
                       const std::function<std::size_t()>& measure);

}  // namespace ploven::otel
