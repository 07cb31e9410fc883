#include "platform/codec/cut_to_fit.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/codec/text.h"

namespace ploven::codec {

namespace {

std::size_t decimal_digits(std::size_t n) noexcept {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// The bytes of cut_mark(cut), without making it.
std::size_t mark_size(std::size_t cut) noexcept {
  static const std::size_t fixed = cut_mark(0).size() - 1;
  return fixed + decimal_digits(cut);
}

// How a text of `whole` is cut to `length`: the bytes it keeps and its size with the mark; whole (both its
// size) where it is no longer, or where the mark would leave it no shorter.
struct TextCut {
  std::size_t keep;
  std::size_t size;
};

TextCut text_cut(std::string_view whole, std::size_t length) noexcept {
  const std::size_t keep = utf8_cut_point(whole, length);
  if (keep == whole.size()) return {keep, keep};
  const std::size_t size = keep + mark_size(whole.size() - keep);
  if (size >= whole.size()) return {whole.size(), whole.size()};
  return {keep, size};
}

// All texts cut to one length: the bytes their cuts take off, and the bytes their marks add.
struct Removal {
  std::size_t tails = 0;
  std::size_t marks = 0;
};

Removal removal_at(const std::vector<std::string>& whole, std::size_t length) noexcept {
  Removal removal;
  for (const std::string& text : whole) {
    const TextCut cut = text_cut(text, length);
    removal.tails += text.size() - cut.keep;
    removal.marks += cut.size - cut.keep;
  }
  return removal;
}

// One length tried, and the item's size measured there. The item as given is the length of its longest
// text, with nothing removed.
struct Tried {
  std::size_t length;
  std::size_t size;
  Removal removal;
};

// The size the item is expected to have at a length whose cuts remove `at`, on the line through two
// tried lengths (`above` the one that removed less): the marks are written as they are, and each byte a
// cut takes off is worth what the bytes taken off between the two were worth in the measured sizes
// (escaping makes that more than one; never counted below one, as a byte of text is at least a byte of
// the item).
double expected_size(const Tried& above, const Tried& below, const Removal& at) noexcept {
  const double tails = static_cast<double>(below.removal.tails) - static_cast<double>(above.removal.tails);
  double worth = 1.0;
  if (tails > 0) {
    const double saved = static_cast<double>(above.size) - static_cast<double>(below.size) +
                         static_cast<double>(below.removal.marks) - static_cast<double>(above.removal.marks);
    worth = std::max(1.0, saved / tails);
  }
  return static_cast<double>(above.size) -
         worth * (static_cast<double>(at.tails) - static_cast<double>(above.removal.tails)) +
         (static_cast<double>(at.marks) - static_cast<double>(above.removal.marks));
}

}  // namespace

bool cut_longest_texts(std::span<std::string* const> texts, std::size_t limit,
                       const std::function<std::size_t()>& measure) {
  return cut_longest_texts(texts, limit, measure, measure());
}

bool cut_longest_texts(std::span<std::string* const> texts, std::size_t limit,
                       const std::function<std::size_t()>& measure, std::size_t size) {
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
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const TextCut cut = text_cut(whole[i], length);
      if (cut.keep == whole[i].size()) {
        texts[i]->assign(whole[i]);
      } else {
        texts[i]->assign(whole[i], 0, cut.keep);
        *texts[i] += cut_mark(whole[i].size() - cut.keep);
      }
    }
    return measure();
  };
  // Each round cuts to the longest length expected to fit and measures the item there. The first expects
  // every byte cut off to take one byte off the item, which it takes at least (a byte of text is at least
  // a byte of the item, and the marks are counted as written): that length fits unless the measure says
  // otherwise. Each later one expects what the last two lengths measured showed a byte to be worth, so
  // that escaped texts end close to the limit too, not far below it; the length stays between the
  // longest that fitted and the shortest that did not. The aim is a little under the limit; a fit within
  // a thousandth of it ends the rounds.
  const std::size_t close_enough = limit / 1024;
  const double aim = static_cast<double>(limit) - static_cast<double>(close_enough) / 2;
  Tried over{longest, size, {}};
  std::optional<Tried> fits;
  Tried previous = over;
  Tried latest = over;
  for (int round = 0; round < kMaxCutRounds; ++round) {
    // The longest length in (fits, over) expected to fit: the sizes expected grow with the length.
    std::size_t low = fits ? fits->length + 1 : 0;
    if (low >= over.length) break;
    std::size_t high = over.length - 1;
    const Tried& above = previous.removal.tails <= latest.removal.tails ? previous : latest;
    const Tried& below = &above == &previous ? latest : previous;
    const auto expected_to_fit = [&](std::size_t length) {
      return expected_size(above, below, removal_at(whole, length)) <= aim;
    };
    if (!expected_to_fit(low)) {
      high = low;
    } else {
      while (low < high) {
        const std::size_t middle = low + (high - low + 1) / 2;
        if (expected_to_fit(middle)) {
          low = middle;
        } else {
          high = middle - 1;
        }
      }
    }
    const std::size_t length = high;
    previous = latest;
    latest = Tried{length, cut_to(length), removal_at(whole, length)};
    if (latest.size <= limit) {
      fits = latest;
      if (limit - latest.size <= close_enough) break;
    } else {
      over = latest;
      if (length == 0) break;
    }
  }
  // Rounds that never fitted end on the shortest length of all, unless they tried it already.
  if (!fits && over.length > 0) {
    latest = Tried{0, cut_to(0), removal_at(whole, 0)};
    if (latest.size <= limit) fits = latest;
  }
  if (!fits) {
    for (std::size_t i = 0; i < texts.size(); ++i) *texts[i] = std::move(whole[i]);
    return false;
  }
  if (latest.length != fits->length) cut_to(fits->length);
  return true;
}

}  // namespace ploven::codec
