#include "engine/events/event_id.h"

#include <array>
#include <cstring>

#include "platform/core/random.h"
#include "platform/runtime/fork.h"

namespace ploven::engine {

namespace {

constexpr std::size_t IDS_PER_BLOCK = 32;

struct RandomBlock {
  std::array<std::uint8_t, IDS_PER_BLOCK * 16> bytes;
  std::size_t used = IDS_PER_BLOCK * 16;  // empty until first use
};

thread_local RandomBlock block;

void refill(RandomBlock& into) {
  random::fill_from_system(into.bytes);
  into.used = 0;
}

void forget_inherited_block() { block.used = block.bytes.size(); }

// Registered as the module loads (platform/runtime/fork.h), not by the first run's threads.
[[maybe_unused]] const bool fork_handler_at_load = (rt::on_fork_child(&forget_inherited_block), true);

}  // namespace

codec::Uuid fresh_event_id() {
  if (block.used == block.bytes.size()) refill(block);
  codec::Uuid::Bytes bytes;
  std::memcpy(bytes.data(), block.bytes.data() + block.used, bytes.size());
  block.used += bytes.size();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return codec::Uuid(bytes);
}

}  // namespace ploven::engine
