/*
 * Builds a Json tree from the inside out: each begin pushes a level, and each end pops it, turns
 * its contents into a Json and hands that to put, which files it in the enclosing level or, with
 * none open, as the root.
 */
#include "platform/codec/json_value_writer.h"

#include <utility>

namespace ploven::codec {

JsonValueWriter& JsonValueWriter::begin_object() {
  levels_.emplace_back().is_object = true;
  return *this;
}

JsonValueWriter& JsonValueWriter::end_object() {
  // Popped before put runs, so that the finished container lands in its parent and not in itself.
  Level level = std::move(levels_.back());
  levels_.pop_back();
  return put(Json(std::move(level.members).finish()));
}

JsonValueWriter& JsonValueWriter::begin_array() {
  levels_.emplace_back();
  return *this;
}

JsonValueWriter& JsonValueWriter::end_array() {
  Level level = std::move(levels_.back());
  levels_.pop_back();
  return put(Json(std::move(level.elements)));
}

JsonValueWriter& JsonValueWriter::key(std::string_view name) {
  levels_.back().pending_key.assign(name);
  return *this;
}

JsonValueWriter& JsonValueWriter::put(Json value) {
  if (levels_.empty()) {
    root_ = std::move(value);
  } else if (Level& level = levels_.back(); level.is_object) {
    level.members.add(std::move(level.pending_key), std::move(value));
  } else {
    level.elements.push_back(std::move(value));
  }
  return *this;
}

Json JsonValueWriter::take() && { return std::move(root_); }

}  // namespace ploven::codec
