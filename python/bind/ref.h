#pragma once
// Owned and borrowed references to Python objects, and the queue that releases references dropped
// on threads that do not hold the interpreter lock.

#include <cstddef>
#include <utility>

#include "python/bind/python.h"

namespace ploven::py {

/// Releases `object` now when the calling thread holds the interpreter lock, else queues it for
/// the next `drain_pending_releases`. Never touches the interpreter after it has finalised.
void release_reference(PyObject* object) noexcept;

/// Releases every queued reference. Call with the interpreter lock held; cheap when none is queued.
void drain_pending_releases() noexcept;

/// An owned (strong) reference. Move-only; may be dropped on any thread (see `release_reference`),
/// but every other use needs the interpreter lock.
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  /// Takes over a new reference (nullptr stays empty).
  static Ref steal(PyObject* object) { return Ref(object); }
  /// Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  /// Another owned reference to the same object. Needs the interpreter lock.
  Ref clone() const { return borrow(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  /// Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  void reset(PyObject* replacement = nullptr) noexcept {
    PyObject* old = std::exchange(object_, replacement);
    if (old != nullptr) release_reference(old);
  }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace ploven::py
