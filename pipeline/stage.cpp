/*
 * Reads a stage's name by reference, whichever variant alternative it holds.
 */
#include "pipeline/stage.h"

namespace ploven::pipeline {

const std::string& stage_name(const StageKind& stage) noexcept {
  return std::visit([](const auto& kind) -> const std::string& { return kind.name; }, stage);
}

}  // namespace ploven::pipeline
