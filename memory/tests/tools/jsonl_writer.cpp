// Puts 50 entries into a memory JSONL file, then replaces them in an endless loop, so that most of its
// time goes to rewriting the file; prints a line after each put. The crash test kills it at an arbitrary moment and reloads the file.

#include <cstdio>
#include <string>

#include "memory/backends/jsonl.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  using namespace ploven;
  auto backend = rt::block_on(memory::JsonlBackend::create(argv[1]));
  const std::string padding(2048, 'p');  // makes each rewrite long enough to be hit
  for (std::uint64_t round = 0;; ++round) {
    for (int i = 0; i < 50; ++i) {
      memory::StoredEntry entry;
      entry.id = "e" + std::to_string(i);
      entry.text = "round " + std::to_string(round) + " " + padding;
      rt::block_on(backend->put(std::move(entry)));
      std::printf("%llu %d\n", static_cast<unsigned long long>(round), i);
      std::fflush(stdout);
    }
  }
}
