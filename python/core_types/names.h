#pragma once
// Lists of event-type names and step ids as Python sees them: new lists of str, and the bracketed,
// double-quoted form the representations print, and their interned engine form. Interpreter lock held.

#include <string>
#include <string_view>
#include <vector>

#include "engine/events/event_registry.h"
#include "platform/codec/text.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/error.h"

namespace ploven::py {

/// A new list of str, one per name (any range of std::string or std::string_view).
template <class Names>
Ref name_list(const Names& names) {
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(std::size(names))));
  Py_ssize_t index = 0;
  for (const auto& name : names) PyList_SET_ITEM(list.get(), index++, to_python(std::string_view(name)).release());
  return list;
}

/// ["a", "b"]: each name in its quoted debug form, "[]" when empty.
template <class Names>
std::string debug_name_list(const Names& names) {
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ", ";
    out += codec::debug_quoted(name);
  }
  return out + "]";
}

/// Each name interned as an event type name, in order.
template <class Names>
std::vector<std::string_view> intern_names(const Names& names) {
  std::vector<std::string_view> out;
  out.reserve(std::size(names));
  for (const auto& name : names) out.push_back(engine::intern_event_type(name));
  return out;
}

}  // namespace ploven::py
