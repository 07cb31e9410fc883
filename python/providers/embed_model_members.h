#pragma once
// What every local embedding model class reads from the engine model `M` its instances hold: the
// `model_id` and `dimensions` properties and the repr "Name(model_id='...', dimensions=N)". Interpreter
// lock held.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "python/bind/class.h"
#include "python/types/record.h"

namespace ploven::py {

template <class M>
Ref embed_model_id(PyObject* self) {
  return to_python(std::string_view(reinterpret_cast<Instance<M>*>(self)->value->model_id()));
}

template <class M>
Ref embed_model_dimensions(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(reinterpret_cast<Instance<M>*>(self)->value->dimensions()));
}

template <class M, ClassName Name>
Ref embed_model_repr(PyObject* self) {
  const std::shared_ptr<M>& model = reinterpret_cast<Instance<M>*>(self)->value;
  return to_python(std::string_view(std::string(Name.value) + "(model_id='" + model->model_id() +
                                    "', dimensions=" + std::to_string(model->dimensions()) + ")"));
}

}  // namespace ploven::py
