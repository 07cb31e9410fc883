/*
 * Gives both fuzz targets one nested record to read: Outer holds a vector of Inner, and each
 * struct has a record_spec overload, chosen by std::type_identity, that ties field names to
 * members.
 */
#pragma once
// A record with every kind of field the record readers handle, for the fuzzers to read any input into.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/record.h"

namespace ploven::codec::fuzz {

struct Inner {
  std::string name;
  Json data;
  std::optional<std::string> source;
};

inline const auto& record_spec(std::type_identity<Inner>) {
  // A function-local static is built on the first call, so later calls return the same spec.
  static const auto spec = record<Inner>("struct Inner", field("name", &Inner::name), field("data", &Inner::data),
                                         field("source", &Inner::source));
  return spec;
}

struct Outer {
  std::uint32_t version = 1;
  std::string title;
  Uuid id;
  UtcTime at;
  std::map<std::string, Json> state;
  std::vector<Inner> items;
  std::optional<double> cost;
  std::int16_t small = 0;
  bool flag = false;
};

inline const auto& record_spec(std::type_identity<Outer>) {
  // Defaulted marks the three members that have an initializer in Outer: version, small and flag.
  static const auto spec = record<Outer>(
      "struct Outer", field("version", &Outer::version, Presence::Defaulted), field("title", &Outer::title),
      field("id", &Outer::id), field("at", &Outer::at), field("state", &Outer::state), field("items", &Outer::items),
      field("cost", &Outer::cost), field("small", &Outer::small, Presence::Defaulted),
      field("flag", &Outer::flag, Presence::Defaulted));
  return spec;
}

}  // namespace ploven::codec::fuzz
