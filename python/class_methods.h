#pragma once
// Class methods: method definitions whose body receives the class (`$cls`) rather than an instance.

#include "python/bind/class.h"

namespace ploven::py {

/// `definition` called on the class.
inline PyMethodDef on_class(PyMethodDef definition) {
  definition.ml_flags |= METH_CLASS;
  return definition;
}

/// A class method of a fast-call body.
template <FastBody Body>
PyMethodDef class_method(const char* name, const char* doc) {
  return on_class(method<Body>(name, doc));
}

/// A class method that takes no arguments.
template <NoArgsBody Body>
PyMethodDef class_noargs_method(const char* name, const char* doc) {
  return on_class(noargs_method<Body>(name, doc));
}

}  // namespace ploven::py
