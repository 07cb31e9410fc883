#pragma once
// The serialize protocol for Python classes: an instance method `__ploven_serialize__` returning the
// object's state as bytes, and a class method `__ploven_deserialize__(data)` building a new instance.
// Objects of such classes are kept in a run's session-reference registry as `PySessionRefSerializable`,
// so a snapshot can carry them as a frame (tag length, type tag, payload) and a resume can rebuild them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/session_ref.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The process-lifetime copy of `tag`: equal texts always yield the very same copy. Thread-safe; the
/// pool only grows.
std::string_view intern_type_tag(std::string_view tag);

/// "<module>.<qualname>" of the object's type; a part that cannot be read or is not a str is "<unknown>".
/// Interpreter lock held; never raises.
std::string type_tag_of(PyObject* object);

/// The frame of a serialized object: the tag's length (u32, big-endian), the tag, the payload.
/// Throws SessionRefError (SerializationFailed) for a tag longer than u32::MAX bytes.
std::vector<std::uint8_t> frame_serialized_ref(std::string_view type_tag, std::span<const std::uint8_t> payload);

/// One Python object with its serialized payload (taken once, when the wrapper was built) and its
/// interned type tag. Immutable; shared between threads. Dropping it without the interpreter lock queues
/// the release of the object.
class PySessionRefSerializable final : public engine::SessionRefSerializable {
 public:
  /// Computes the type tag and calls `object.__ploven_serialize__()` now. Interpreter lock held. Throws
  /// PythonError: the hook's exception, or TypeError when its result cannot be taken as bytes.
  static std::shared_ptr<PySessionRefSerializable> from_object(PyObject* object);
  /// As `from_object`, with the hook already looked up.
  static std::shared_ptr<PySessionRefSerializable> from_hook(PyObject* object, PyObject* hook);

  PySessionRefSerializable(std::vector<std::uint8_t> payload, Ref object, std::string_view interned_tag)
      : payload_(std::move(payload)), object_(std::move(object)), type_tag_(interned_tag) {}

  std::string ploven_type_tag() const override { return std::string(type_tag_); }
  /// The frame; touches no Python.
  std::vector<std::uint8_t> ploven_serialize() const override { return frame_serialized_ref(type_tag_, payload_); }

  /// The object (borrowed; lives as long as this wrapper).
  PyObject* object() const noexcept { return object_.get(); }
  std::string_view type_tag() const noexcept { return type_tag_; }
  const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }

 private:
  std::vector<std::uint8_t> payload_;
  Ref object_;
  std::string_view type_tag_;
};

/// Rebuilds an object from its frame: finds the class named by the tag among the modules this process
/// has already imported (never importing one), checks that it is a class defining
/// `__ploven_deserialize__`, and calls that with the data as `bytes`. Takes the interpreter lock itself.
/// Throws SessionRefError (SerializationFailed) describing the fault; nothing is kept on failure.
std::shared_ptr<const engine::SessionRefSerializable> rebuild_serialized_ref(std::span<const std::uint8_t> frame);

}  // namespace ploven::py
