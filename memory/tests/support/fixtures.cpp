#include "memory/tests/support/fixtures.h"

#include <fstream>
#include <random>
#include <sstream>

#include "platform/tracing/testing_gtest.h"

namespace ploven::memory::testing {

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("ploven-memory-test-" + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

StoredEntry entry(std::string id, std::vector<std::string> bands, codec::Json metadata) {
  StoredEntry e;
  e.text = "text of " + id;
  e.id = std::move(id);
  e.text_simhash = 42;
  e.bands = std::move(bands);
  e.metadata = std::move(metadata);
  return e;
}

tracing::Capture& trace() {
  static const std::shared_ptr<tracing::Capture> capture =
      tracing::install_capture_per_test("ploven_memory=trace,ploven_memory_valkey=trace");
  return *capture;
}

namespace {
// Installed before the tests run.
[[maybe_unused]] tracing::Capture& installed = trace();
}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

codec::Json nested(int depth) {
  codec::Json value = 1;
  for (int i = 0; i < depth; ++i) value = codec::Json(codec::Json::Array{std::move(value)});
  return value;
}

}  // namespace ploven::memory::testing
