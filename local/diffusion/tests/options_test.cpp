/*
 * Runs validate over a table of option sets, each expected either to come back or to throw
 * DiffusionError with one exact message. A row without a message takes the accepting branch.
 * Mismatches are recorded without ending the loop, so later rows still run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "local/diffusion/options.h"

namespace ploven::local::diffusion {
namespace {

TEST(DiffusionOptions, FirstFailedCheckDecides) {
  struct Case {
    llm::DiffusionOptions options;
    const char* message;  // nullptr: accepted
  };
  auto with = [](auto set) {
    llm::DiffusionOptions o;
    set(o);
    return o;
  };
  // Rows with two bad fields pin the order of the checks: an empty device together with an empty
  // model_id must report the device.
  const Case cases[] = {
      {{}, nullptr},
      {with([](auto& o) { o.device = ""; o.model_id = ""; }), "device must not be empty when specified"},
      {with([](auto& o) { o.model_id = ""; }), "model_id must not be empty when specified"},
      {with([](auto& o) { o.width = 0; o.height = 0; }), "width must be greater than zero"},
      {with([](auto& o) { o.height = 0; }), "height must be greater than zero"},
      {with([](auto& o) { o.num_inference_steps = 0; }), "num_inference_steps must be greater than zero"},
      {with([](auto& o) { o.guidance_scale = 0.0F; }), "guidance_scale must be positive"},
      {with([](auto& o) { o.guidance_scale = -1.0F; }), "guidance_scale must be positive"},
      {with([](auto& o) { o.guidance_scale = 0.5F; }), nullptr},
      {with([](auto& o) { o.guidance_scale = std::nanf(""); }), nullptr},
      {with([](auto& o) { o.cache_dir = ""; }), nullptr},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) {
      const llm::DiffusionOptions kept = validate(c.options);
      // NaN is unequal to itself, so comparing whole options cannot serve for the NaN row; there
      // it is enough that the scale is still NaN.
      EXPECT_TRUE(kept.guidance_scale && std::isnan(*kept.guidance_scale) ? true : kept == c.options);
      continue;
    }
    try {
      validate(c.options);
      ADD_FAILURE() << c.message;
    } catch (const DiffusionError& error) {
      EXPECT_EQ(error.kind(), DiffusionError::Kind::InvalidOptions);
      EXPECT_EQ(std::string(error.what()), std::string("diffusion-engine invalid options: ") + c.message);
    }
  }
}

}  // namespace
}  // namespace ploven::local::diffusion
