/*
 * Reads the reference cases of the tokenizer tests, pairing each text of the `.inp` file with the
 * line of ids at the same position in the `.out` file, and starts the Python fixture script.
 */
#include "local/tokenizer/tests/support/oracles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testing/run_fixture.h"

namespace ploven::local::tokenizer {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Cases read_llama_cases(const std::filesystem::path& vocab) {
  const std::string marker = "\n__ggml_vocab_test__\n";
  const std::string inputs = read_file(vocab.string() + ".inp");
  std::vector<std::string> texts;
  // Only a text closed by a marker becomes a case, so whatever follows the last marker is dropped;
  // two markers in a row give an empty text.
  for (std::size_t at = 0;;) {
    const std::size_t next = inputs.find(marker, at);
    if (next == std::string::npos) break;
    texts.push_back(inputs.substr(at, next - at));
    at = next + marker.size();
  }
  std::istringstream outputs(read_file(vocab.string() + ".out"));
  Cases cases;
  std::string line;
  for (const auto& text : texts) {
    if (!std::getline(outputs, line)) break;
    std::istringstream ids(line);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t id; ids >> id;) expected.push_back(id);
    cases.emplace_back(text, std::move(expected));
  }
  // The loop above stops when the ids run out, and this check reports the texts left over.
  EXPECT_EQ(cases.size(), texts.size()) << vocab;
  return cases;
}

std::filesystem::path llama_vocab(const std::string& name) {
  const auto path = std::filesystem::path(PLOVEN_LLAMA_CPP_SOURCE) / "models" / name;
  return std::filesystem::exists(path) ? path : std::filesystem::path();
}

void run_fixture(const std::vector<std::string>& arguments) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/tokenizer_fixtures.py", arguments);
}

}  // namespace ploven::local::tokenizer
