#include "llm/content/warnings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/tracing/testing.h"

namespace ploven::llm::content {
namespace {

using tracing::Capture;
using tracing::Field;
using tracing::Level;

// Installing the process-wide subscriber is for good: each check runs in a child process of its own.
template <class Body>
void in_child(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ContentWarningsDeathTest, DroppedPartsAreWarnedWithTheirFields) {
  in_child([] {
    auto capture = Capture::make();
    if (tracing::install_global_subscriber()) return false;
    if (tracing::install_tracing_layer(capture->layer())) return false;
    warn_unresolved_handle(ProviderId::OpenAiCompat, ContentHandle{"h1", ContentKind::ThreeDModel, {}, {}, {}}, "image");
    warn_foreign_provider_file(ProviderId::Anthropic, ProviderId::OpenAi, "file-9", "document");
    const auto events = capture->events();
    if (events.size() != 2) return false;
    const auto& handle = events[0];
    const auto& foreign = events[1];
    return handle.level == Level::Warn && handle.target == "ploven::content" &&
           handle.message == "ContentHandle requires a wired ContentStore to resolve; image content dropped." &&
           handle.fields == std::vector<Field>{{"target_provider", "OpenAiCompat"}, {"handle_id", "h1"},
                                               {"handle_kind", "three_d_model"}, {"kind", "image"}} &&
           foreign.message ==
               "ProviderFile from a different provider requires a wired ContentStore to rehost; document content dropped." &&
           foreign.fields == std::vector<Field>{{"target_provider", "Anthropic"}, {"source_provider", "OpenAi"},
                                                {"file_id", "file-9"}, {"kind", "document"}};
  });
}

}  // namespace
}  // namespace ploven::llm::content
