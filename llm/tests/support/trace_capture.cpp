#include "trace_capture.h"

#include "platform/tracing/testing_gtest.h"

namespace ploven::llm::testing {

tracing::Capture& trace_capture() {
  static const std::shared_ptr<tracing::Capture> capture =
      tracing::install_capture_per_test(
          "ploven::content=warn,ploven::retry=warn,ploven_llm::providers=trace,ploven_llm::fallback=info,"
          "ploven_llm::cache=debug,ploven_llm::pricing=warn");
  return *capture;
}

std::vector<std::string> captured_lines() {
  std::vector<std::string> lines;
  for (const auto& event : trace_capture().events()) lines.push_back(event.target + ": " + event.message);
  return lines;
}

// Installed before any test runs, so that the first test is captured like the others.
[[maybe_unused]] static const bool installed = (trace_capture(), true);

}  // namespace ploven::llm::testing
