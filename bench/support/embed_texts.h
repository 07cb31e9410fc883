#pragma once
// What the embedding benchmarks share: the best time of repeated runs, and the texts they embed.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ploven::bench {

/// The best of `repeats` timed runs of `run` after one warm-up, in milliseconds.
inline double best_ms(int repeats, const std::function<void()>& run) {
  run();  // warm-up
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

/// `count` texts of 126 words of the test fixtures' vocabulary each: 128 tokens with [CLS] and [SEP].
inline std::vector<std::string> texts(std::size_t count) {
  static constexpr const char* kWords[] = {"the", "text", "and",  "model", "of",    "vector", "is",    "small",
                                           "a",   "word", "red",  "token", "batch", "large",  "blue",  "cat",
                                           "dog", "in",   "more", "hello", "world", "first",  "green", "second"};
  constexpr std::size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t w = 0; w < 126; ++w) text += std::string(kWords[(i * 5 + w * 7) % kCount]) + " ";
    out.push_back(text);
  }
  return out;
}

}  // namespace ploven::bench
