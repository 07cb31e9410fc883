#pragma once
// Reading the reference tokenizations and running the Python fixtures of the tokenizer tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace ploven::local::tokenizer {

std::string read_file(const std::filesystem::path& path);

using Cases = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;

/// The cases of a llama.cpp `.inp`/`.out` pair beside `vocab`: texts split by the marker line, one line of
/// ids per text.
Cases read_llama_cases(const std::filesystem::path& vocab);

/// The llama.cpp vocabulary `name` (models/NAME), or empty when the tree is not there.
std::filesystem::path llama_vocab(const std::string& name);

/// A fresh directory for one test's files, removed with the object.
using ScratchDir = test_support::TempDir;

/// Runs tests/support/tokenizer_fixtures.py with `arguments` under Debian's Python; throws with the
/// script's errors when it fails.
void run_fixture(const std::vector<std::string>& arguments);

}  // namespace ploven::local::tokenizer
