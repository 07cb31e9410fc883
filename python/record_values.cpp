/*
 * Builds a Python dict from a JSON map entry by entry, and parses UUID text by turning the codec's
 * exception into a Python ValueError, which the run id form reuses with a fixed prefix.
 */
#include "python/record_values.h"

#include <string>

#include "python/bind/fastcall_args.h"
#include "python/bind/error.h"

namespace ploven::py {

Ref json_map_to_dict(const std::map<std::string, codec::Json>& map, Trust trust) {
  Ref dict = checked(PyDict_New());
  for (const auto& [key, value] : map) {
    Ref py_key = to_python(std::string_view(key));
    Ref py_value = json_to_py(value, trust);
    // PyDict_SetItem takes its own references, so both Refs still release theirs.
    if (PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) < 0) throw_python_error();
  }
  return dict;
}

codec::Uuid parse_uuid(std::string_view text, std::string_view prefix) {
  try {
    return codec::Uuid::parse(text);
  } catch (const codec::UuidError& error) {
    raise(PyExc_ValueError, std::string(prefix) + error.what());
    throw_python_error();
  }
}

codec::Uuid parse_run_id(std::string_view text) { return parse_uuid(text, "invalid run_id UUID: "); }

}  // namespace ploven::py
