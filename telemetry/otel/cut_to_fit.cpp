#include "telemetry/otel/cut_to_fit.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace ploven::otel {

namespace {

// The longest length to which cutting every longer text removes at least `cut` bytes in all: the texts
// above it lose what they hold beyond it. 0 when even that of every text is not enough.
std::size_t common_length(const std::vector<std::string>& texts, std::size_t cut) {
  std::vector<std::size_t> sizes;
  sizes.reserve(texts.size() + 1);
  for (const std::string& text : texts) sizes.push_back(text.size());
  std::ranges::sort(sizes, std::greater<>());
  sizes.push_back(0);
  std::size_t above = 0;  // the bytes of the k longest texts
  for (std::size_t k = 1; k < sizes.size(); ++k) {
    above += sizes[k - 1];
    // Cutting the k longest down to the next one's length removes above - k * sizes[k].
    if (above - k * sizes[k] >= cut) return (above - cut) / k;
  }
  return 0;
}

// `out` set to `text` cut to at most `length` bytes on a character boundary, with the mark of the cut;
// to the whole `text` where the mark would leave it no shorter.
void cut_text(std::string& out, const std::string& text, std::size_t length) {
  if (text.size() <= length) {
    out.assign(text);
    return;
  }
  std::size_t keep = length;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const std::string mark = " ... [truncated " + std::to_string(text.size() - keep) + " bytes]";
  if (keep + mark.size() >= text.size()) {
    out.assign(text);
    return;
  }
  out.assign(text, 0, keep);
  out += mark;
}

}  // namespace

bool cut_longest_texts(std::span<std::string* const> texts, std::size_t limit,
                       const std::function<std::size_t()>& measure) {
  std::size_t size = measure();
  if (size <= limit) return true;
  if (texts.empty()) return false;
  std::vector<std::string> whole;
  whole.reserve(texts.size());
  std::size_t longest = 0;
  for (std::string* text : texts) {
    longest = std::max(longest, text->size());
    whole.push_back(std::move(*text));
  }
  const auto cut_to = [&](std::size_t length) {
    for (std::size_t i = 0; i < texts.size(); ++i) cut_text(*texts[i], whole[i], length);
    return measure();
  };
  const auto removed_at = [&](std::size_t length) {
    std::size_t removed = 0;
    for (const std::string& text : whole) removed += text.size() > length ? text.size() - length : 0;
    return removed;
  };
  // The common length is searched between one known to fit and one known to be over. The item's size is
  // no plain sum of its texts' lengths (the marks; escaping, in JSON): first the length that removes as
  // many bytes as the item is over, lowered by what it is still over until it fits; then the length where
  // the sizes measured at the two put the limit, or their middle where the last two guesses fell on one
  // side, until the fit is within a thousandth of the limit.
  std::size_t over = longest;
  std::size_t over_size = size;
  std::optional<std::size_t> fits;
  std::size_t fit_size = 0;
  std::size_t length = common_length(whole, size - limit);
  std::size_t applied = longest;
  int last_side = 0;  // of the last guess between the two: 1 fitted, -1 over
  bool bisect = false;
  for (int round = 0; round < 64; ++round) {
    size = cut_to(length);
    applied = length;
    const int side = size <= limit ? 1 : -1;
    if (side > 0) {
      fits = length;
      fit_size = size;
      if (limit - size <= limit / 1024) break;
    } else {
      over = length;
      over_size = size;
      if (length == 0) break;
    }
    if (!fits) {
      length = std::min(common_length(whole, removed_at(length) + (size - limit)), length - 1);
      continue;
    }
    if (over - *fits <= 1) break;
    bisect = side == last_side && !bisect;
    last_side = side;
    const std::size_t span = over - *fits;
    const double share = bisect ? 0.5
                                : static_cast<double>(limit - fit_size) / static_cast<double>(over_size - fit_size);
    length = *fits + std::clamp<std::size_t>(static_cast<std::size_t>(share * static_cast<double>(span)), 1, span - 1);
  }
  if (!fits) {
    for (std::size_t i = 0; i < texts.size(); ++i) *texts[i] = std::move(whole[i]);
    return false;
  }
  if (applied != *fits) cut_to(*fits);
  return true;
}

}  // namespace ploven::otel
