/*
 * Calls the two warning functions for dropped content and checks the traced events they leave in a
 * shared per-test capture: level, target, message and fields in order.
 */
#include "llm/content/warnings.h"

#include <gtest/gtest.h>

#include "platform/tracing/testing_gtest.h"

namespace ploven::llm::content {
namespace {

using tracing::Capture;
using tracing::Field;
using tracing::Level;

// Installed before any test runs; each test sees only what was traced while it ran.
const std::shared_ptr<Capture> capture = tracing::install_capture_per_test("ploven::content=warn");

TEST(ContentWarnings, DroppedPartsAreWarnedWithTheirFields) {
  // The handle's own kind and the kind named in the message are separate inputs and may differ:
  // here a three_d_model handle is dropped from an image position.
  warn_unresolved_handle(ProviderId::OpenAiCompat, ContentHandle{"h1", ContentKind::ThreeDModel, {}, {}, {}}, "image");
  warn_foreign_provider_file(ProviderId::Anthropic, ProviderId::OpenAi, "file-9", "document");
  const auto events = capture->events();
  // An ASSERT, since the lines below index events[0] and events[1].
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "ploven::content");
  EXPECT_EQ(events[0].message, "ContentHandle requires a wired ContentStore to resolve; image content dropped.");
  EXPECT_EQ(events[0].fields, (std::vector<Field>{{"target_provider", "OpenAiCompat"}, {"handle_id", "h1"},
                                                  {"handle_kind", "three_d_model"}, {"kind", "image"}}));
  EXPECT_EQ(events[1].message,
            "ProviderFile from a different provider requires a wired ContentStore to rehost; document content dropped.");
  // The target provider is the first argument and the source the second; swapping them would swap
  // these two values.
  EXPECT_EQ(events[1].fields, (std::vector<Field>{{"target_provider", "Anthropic"}, {"source_provider", "OpenAi"},
                                                  {"file_id", "file-9"}, {"kind", "document"}}));
}

}  // namespace
}  // namespace ploven::llm::content
