#pragma once
// What the key-value backends (Valkey, Upstash) share: entry values read and written with the JSON
// errors as memory errors, and the span each operation runs in.

#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.h"
#include "memory/error.h"
#include "platform/codec/json.h"
#include "platform/tracing/instrument.h"
#include "platform/tracing/tracing.h"

namespace ploven::memory::key_value {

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
