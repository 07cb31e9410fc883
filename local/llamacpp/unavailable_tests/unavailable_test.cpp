// The llama.cpp backend of a build without llama.cpp: it constructs, and every load answers with the
// engine-unavailable text, through the provider and through the model traits.

#include <gtest/gtest.h>

#include "local/llamacpp/model.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::llamacpp {
namespace {

TEST(EngineUnavailableTest, LoadsFailWithTheFixedText) {
  EXPECT_FALSE(engine_available());
  llm::LlamaCppOptions options;
  options.base.model_id = PLOVEN_THIS_FILE;  // an existing path: only the engine is missing
  auto model = std::make_shared<LlamaCppModel>(LlamaCppProvider::from_options(options));
  try {
    rt::block_on(model->provider()->load());
    FAIL() << "loaded";
  } catch (const LlamaCppError& error) {
    EXPECT_EQ(error.kind(), LlamaCppError::Kind::EngineUnavailable);
    EXPECT_STREQ(error.what(), "llama.cpp engine not available: compile with the `engine` feature");
  }
  try {
    rt::block_on(model->load());
    FAIL() << "loaded";
  } catch (const ServiceError& error) {
    EXPECT_STREQ(error.what(), "llamacpp error: llama.cpp engine not available: compile with the `engine` feature");
  }
  EXPECT_FALSE(rt::block_on(model->is_loaded()));
  auto stream = rt::block_on(model->stream(llm::ModelRequest{}));
  EXPECT_THROW(
      {
        try {
          rt::block_on(stream->next());
        } catch (const ServiceError& error) {
          EXPECT_STREQ(error.what(), "completion error: stream error: llama.cpp engine not available: compile with the "
                                     "`engine` feature");
          throw;
        }
      },
      ServiceError);
  EXPECT_EQ(rt::block_on(stream->next()), std::nullopt);
}

}  // namespace
}  // namespace ploven::local::llamacpp
