/*
 * Builds the entries and nested metadata that the memory tests use, and installs one trace capture
 * for the whole binary during static initialisation, before a test can log.
 */
#include "memory/tests/support/fixtures.h"

#include <fstream>
#include <random>
#include <sstream>

#include "platform/tracing/testing_gtest.h"

namespace ploven::memory::testing {

StoredEntry entry(std::string id, std::vector<std::string> bands, codec::Json metadata) {
  StoredEntry e;
  // Has to come before the id is moved from on the next line.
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

codec::Json nested(int depth) {
  // Depth 0 gives the bare number 1, and depth 2 gives [[1]].
  codec::Json value = 1;
  for (int i = 0; i < depth; ++i) value = codec::Json(codec::Json::Array{std::move(value)});
  return value;
}

}  // namespace ploven::memory::testing
