#pragma once
// C++ callables as Python callables, for done-callbacks and other one-off hooks.

#include <memory>
#include <utility>

#include "python/bind/ref.h"

namespace ploven::py {

/// The C++ side of a Python callable that takes one positional argument. Called with the
/// interpreter lock held; may throw (the call then raises).
class CallbackBody {
 public:
  virtual ~CallbackBody() = default;
  virtual void call(PyObject* argument) = 0;
};

/// A new Python callable that runs `body` with its one argument. Interpreter lock held.
Ref make_callback_object(std::unique_ptr<CallbackBody> body);

template <class F>
Ref make_callback(F f) {
  class Body final : public CallbackBody {
   public:
    explicit Body(F f) : f_(std::move(f)) {}
    void call(PyObject* argument) override { f_(argument); }

   private:
    F f_;
  };
  return make_callback_object(std::make_unique<Body>(std::move(f)));
}

}  // namespace ploven::py
