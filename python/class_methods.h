#pragma once
// Class methods: method definitions whose body receives the class (`$cls`) rather than an instance.

#include "python/bind/class.h"

namespace ploven::py {

/// A class method of a fast-call body.
template <FastBody Body>
PyMethodDef class_method(const char* name, const char* doc) {
  PyMethodDef definition = method<Body>(name, doc);
  definition.ml_flags |= METH_CLASS;
  return definition;
}

/// A class method that takes no arguments.
template <NoArgsBody Body>
PyMethodDef class_noargs_method(const char* name, const char* doc) {
  PyMethodDef definition = noargs_method<Body>(name, doc);
  definition.ml_flags |= METH_CLASS;
  return definition;
}

}  // namespace ploven::py
