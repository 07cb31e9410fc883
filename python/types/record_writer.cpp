/*
 * Builds a Python value from a run of write calls. Each begin call pushes an open dict or list on
 * `levels_`, and each end call pops it and passes it to `put`, which stores a finished value in
 * the level now on top, or in `root_` when none is open. Inside an object, `key` must precede each
 * value.
 */
#include "python/types/record_writer.h"

#include "python/bind/error.h"
#include "python/convert.h"

namespace ploven::py {

PyRecordWriter& PyRecordWriter::begin_object() {
  levels_.push_back({checked(PyDict_New()), nullptr});
  return *this;
}

PyRecordWriter& PyRecordWriter::begin_array() {
  levels_.push_back({checked(PyList_New(0)), nullptr});
  return *this;
}

PyRecordWriter& PyRecordWriter::end_object() { return end_array(); }

PyRecordWriter& PyRecordWriter::end_array() {
  // Popped before `put` runs, so that the container lands in its parent and not in itself.
  Ref finished = std::move(levels_.back().container);
  levels_.pop_back();
  return put(std::move(finished));
}

PyRecordWriter& PyRecordWriter::key(std::string_view name) {
  levels_.back().pending_key =
      checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  return *this;
}

PyRecordWriter& PyRecordWriter::null() { return put(Ref::borrow(Py_None)); }

PyRecordWriter& PyRecordWriter::value(bool flag) { return put(Ref::borrow(flag ? Py_True : Py_False)); }

PyRecordWriter& PyRecordWriter::value(double number) {
  // As JSON values do, a number that is not finite becomes None.
  if (!std::isfinite(number)) return null();
  return put(checked(PyFloat_FromDouble(number)));
}

PyRecordWriter& PyRecordWriter::value(std::string_view text) {
  // "replace" turns malformed UTF-8 into U+FFFD instead of raising.
  return put(checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
}

PyRecordWriter& PyRecordWriter::raw(const codec::Json& json) { return put(json_to_py(json, Trust::Untrusted)); }

PyRecordWriter& PyRecordWriter::put(Ref value) {
  if (!value) throw_python_error();
  if (levels_.empty()) {
    root_ = std::move(value);
    return *this;
  }
  Level& level = levels_.back();
  // Both calls add their own reference; a key written twice keeps the later value.
  const int status = PyDict_Check(level.container.get())
                         ? PyDict_SetItem(level.container.get(), level.pending_key.get(), value.get())
                         : PyList_Append(level.container.get(), value.get());
  if (status < 0) throw_python_error();
  return *this;
}

Ref PyRecordWriter::take() && { return root_ ? std::move(root_) : Ref::borrow(Py_None); }

}  // namespace ploven::py
