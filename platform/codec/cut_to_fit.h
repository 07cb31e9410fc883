#pragma once
// Shrinking one item (a telemetry span, an ingestion event) that is larger than the service taking it
// accepts: its longest texts are cut, longest first, just far enough for the item to fit, each cut marked
// in the text, so that the item arrives with the rest of it intact instead of being refused whole.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace ploven::codec {

/// The most lengths `cut_longest_texts` tries, each one a `measure()` of the item cut to it; one more
/// measure goes back to the best that fitted when it was not the last one tried.
inline constexpr int kMaxCutRounds = 4;

/// Cuts the longest of `texts` (the item's own strings) to one common length, on a character boundary
/// (utf8_cut_point), each followed by " ... [truncated N bytes]" with N the bytes cut off (cut_mark),
/// choosing the length so that `measure()` (the size of the item that holds the texts, in bytes) is at
/// most `limit`, and within about a thousandth of it where the rounds allow. Texts at or below that
/// length stay whole, and so does a text that its mark would leave no shorter. True when the item fits (at
/// once, or once cut); false when cutting every text cannot make it fit, and then the texts are as they
/// were. `measure()` is called at most kMaxCutRounds + 2 times: once on the item as given, then once for
/// each length tried; when the item fits, the last call is on the texts as they are left (a caller may
/// keep what it encoded).
bool cut_longest_texts(std::span<std::string* const> texts, std::size_t limit,
                       const std::function<std::size_t()>& measure);
/// The same, given `size`, the item's size as it is (what `measure()` would say now): a caller that found
/// the item too large by encoding it saves encoding the whole of it again. `measure()` is then called at
/// most kMaxCutRounds + 1 times.
bool cut_longest_texts(std::span<std::string* const> texts, std::size_t limit,
                       const std::function<std::size_t()>& measure, std::size_t size);

}  // namespace ploven::codec
