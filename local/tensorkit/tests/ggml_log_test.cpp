// The owner of ggml's log: messages go to the scope open on the logging thread, the rest to tracing.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gguf.h"
#include "local/tensorkit/ggml_log.h"
#include "platform/testing/temp_dir.h"
#include "platform/tracing/testing_gtest.h"

namespace ploven::local::tensorkit {
namespace {

const std::shared_ptr<tracing::Capture> capture = tracing::install_capture_per_test("ploven::ggml=debug");

// Expects Debug for each routed event, whatever level ggml logged it at: the error texts of the
// first test arrive here as Debug too.
std::vector<std::string> traced_messages() {
  std::vector<std::string> out;
  for (const auto& event : capture->events()) {
    if (event.target != kGgmlLogTarget) continue;
    EXPECT_EQ(event.level, tracing::Level::Debug);
    for (const auto& field : event.fields) {
      if (field.name == "message") out.push_back(std::get<std::string>(field.value));
    }
  }
  return out;
}

// Calls the router directly, so the first test doesn't rely on install_ggml_log() having run.
void log(ggml_log_level level, const char* text) { ggml_log_router()(level, text, nullptr); }

TEST(GgmlLog, TheScopeOfTheLoggingThreadTakesItsMessagesAndTheRestAreTraced) {
  log(GGML_LOG_LEVEL_ERROR, "before any scope\n");
  {
    GgmlLogScope outer;
    log(GGML_LOG_LEVEL_ERROR, "outer reason\n");
    {
      GgmlLogScope inner;
      log(GGML_LOG_LEVEL_ERROR, "inner reason\n");
      log(GGML_LOG_LEVEL_INFO, "a note\n");
      // A scope takes only its own thread's messages, so this one is traced although two scopes
      // are open; the join fixes its place after "before any scope".
      std::thread([] { log(GGML_LOG_LEVEL_ERROR, "from another thread\n"); }).join();
      EXPECT_EQ(inner.last_error(), "inner reason");
    }
    // Neither this warning nor the inner scope's error replaces the outer scope's last error.
    log(GGML_LOG_LEVEL_WARN, "a warning\n");
    EXPECT_EQ(outer.last_error(), "outer reason");
    EXPECT_EQ(outer.reason_or("fallback"), "outer reason");
  }
  GgmlLogScope empty;
  EXPECT_EQ(empty.reason_or("fallback"), "fallback");
  // Texts arrive without their trailing newline, and what a scope took, the note and the warning
  // included, is absent.
  EXPECT_EQ(traced_messages(), (std::vector<std::string>{"before any scope", "from another thread"}));
}

TEST(GgmlLog, GgmlsOwnMessagesReachTheScopeOnceInstalled) {
  install_ggml_log();
  test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "broken.gguf";
  // The temporary stream closes at the end of this statement, so the text is on file before ggml
  // reads it; it starts with "not " where the GGUF magic belongs.
  std::ofstream(path) << "not a gguf file at all";
  GgmlLogScope scope;
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* context = gguf_init_from_file(path.c_str(), params);
  EXPECT_EQ(context, nullptr);
  EXPECT_NE(scope.last_error().find("invalid magic characters"), std::string::npos) << scope.last_error();
  EXPECT_TRUE(traced_messages().empty());
}

}  // namespace
}  // namespace ploven::local::tensorkit
