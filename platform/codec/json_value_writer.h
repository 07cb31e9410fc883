#pragma once
// Builds a JSON value from the same calls in document order as JsonWriter (begin_object, key, value,
// end_object, ...), so that one record writer fills JSON text and in-memory JSON alike. Object keys
// end up in ascending byte order, as in every JSON value; a 32-bit float becomes the double equal to it
// (0.1f becomes 0.10000000149011612), a non-finite number null.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"

namespace ploven::codec {

/// The in-memory twin of JsonWriter. The caller keeps the calls well nested; `take` after the last one.
/// Not thread-safe.
class JsonValueWriter {
 public:
  JsonValueWriter& begin_object();
  JsonValueWriter& end_object();
  JsonValueWriter& begin_array();
  JsonValueWriter& end_array();
  JsonValueWriter& key(std::string_view name);

  JsonValueWriter& null() { return put(Json()); }
  JsonValueWriter& value(bool flag) { return put(Json(flag)); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonValueWriter& value(T number) {
    return put(Json(number));
  }
  JsonValueWriter& value(double number) { return put(Json(number)); }
  JsonValueWriter& value(float number) { return put(Json(number)); }
  JsonValueWriter& value(std::string_view text) { return put(Json(text)); }
  JsonValueWriter& value(const char* text) { return put(Json(std::string_view(text))); }
  JsonValueWriter& value(const std::string& text) { return put(Json(std::string_view(text))); }
  JsonValueWriter& raw(const Json& json) { return put(Json(json)); }

  /// The finished value (null when nothing was written).
  Json take() &&;

 private:
  struct Level {
    Json::Array elements;        // an array being filled
    JsonObjectBuilder members;   // or an object being filled
    bool is_object = false;
    std::string pending_key;
  };

  JsonValueWriter& put(Json value);

  std::vector<Level> levels_;
  Json root_;
};

}  // namespace ploven::codec
