#pragma once
// What the key-value backends (Valkey, Upstash) share: the key layout and the commands that store and
// remove an entry (so that one store reads the same through either), entry values read and written
// with the JSON errors as memory errors, and the span each operation runs in.

#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.h"
#include "memory/error.h"
#include "platform/codec/json.h"
#include "platform/tracing/instrument.h"
#include "platform/tracing/tracing.h"

namespace ploven::memory::key_value {

/// A command: its name, then its arguments.
using Command = std::vector<std::string>;

/// The keys of one store: {prefix}entry:{id} (the entry's JSON text), {prefix}ids (the set of every
/// id) and {prefix}bands:{band} (the set of the ids that carry the band).
struct Keys {
  std::string_view prefix;

  std::string entry(std::string_view id) const { return std::string(prefix) + "entry:" + std::string(id); }
  std::string ids() const { return std::string(prefix) + "ids"; }
  std::string band(std::string_view band) const { return std::string(prefix) + "bands:" + std::string(band); }
};

/// Stores `entry`, whose JSON text is `value`: SET of its key, SADD of its id to the id set and to the
/// set of each of its bands.
inline std::vector<Command> put_commands(const Keys& keys, const StoredEntry& entry, std::string value) {
  std::vector<Command> commands;
  commands.push_back({"SET", keys.entry(entry.id), std::move(value)});
  commands.push_back({"SADD", keys.ids(), entry.id});
  for (const std::string& band : entry.bands) commands.push_back({"SADD", keys.band(band), entry.id});
  return commands;
}

/// Removes the entry `id`, with the bands it was stored with: DEL of its key, SREM of the id from the
/// id set and from the set of each band.
inline std::vector<Command> remove_commands(const Keys& keys, const std::string& id, const std::vector<std::string>& bands) {
  std::vector<Command> commands;
  commands.push_back({"DEL", keys.entry(id)});
  commands.push_back({"SREM", keys.ids(), id});
  for (const std::string& band : bands) commands.push_back({"SREM", keys.band(band), id});
  return commands;
}

inline StoredEntry read_entry(std::string_view text) {
  try {
    return from_json(text);
  } catch (const codec::JsonError& e) {
    throw MemoryError::from_json_error(e);
  }
}

inline std::string write_entry(const StoredEntry& entry) {
  try {
    return to_json(entry);
  } catch (const codec::JsonError& e) {
    throw MemoryError::from_json_error(e);
  }
}

/// `task` inside an INFO span `name` of `target` (when that level is on).
template <class T>
rt::Task<T> traced(std::string_view target, std::string_view name, std::vector<tracing::Field> fields, rt::Task<T> task) {
  tracing::Span span = tracing::enabled(tracing::Level::Info, target)
                           ? tracing::Span::open(tracing::Level::Info, target, name, std::move(fields))
                           : tracing::Span();
  return tracing::instrument(std::move(span), std::move(task));
}

}  // namespace ploven::memory::key_value
