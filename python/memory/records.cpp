// `StoredEntry`, `MemoryEntry` and `MemoryResult`: plain records over the engine's, and the
// conversion of engine memory failures into `MemoryError`.
#include <cmath>
#include <cstdio>

#include "memory/error.h"
#include "platform/codec/text.h"
#include "python/bind/error.h"
#include "python/memory/memory.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {
namespace {

// The first `bytes` bytes of `text` (cut back to a whole character), then "..." when it was longer.
std::string preview(const std::string& text, std::size_t bytes) {
  // The limit counts bytes, not characters. With 39 ASCII letters followed by a two-byte character
  // and a limit of 40, the cut falls inside that character and moves back to 39, giving 39 letters
  // and the dots. A text of exactly 40 bytes is returned unchanged.
  const std::size_t end = codec::utf8_cut_point(text, bytes);
  return end == text.size() ? text : text.substr(0, end) + "...";
}

std::string stored_entry_repr(const memory::StoredEntry& e) {
  // Long parts are kept short: the text stops at 40 bytes and the bands appear as a count, so two
  // bands read as "bands=2 entries".
  return "StoredEntry(id='" + e.id + "', text='" + preview(e.text, 40) + "', text_simhash=" +
         std::to_string(e.text_simhash) + ", bands=" + std::to_string(e.bands.size()) + " entries)";
}

std::string score_text(double score) {
  // NaN and the infinities are handled before formatting because printf spells them differently,
  // for instance as nan in lower case.
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  char buffer[64];
  // Four decimals are always written, so 0.5 becomes 0.5000. The size limit matters for very large
  // doubles, whose fixed notation can exceed 300 digits: snprintf then cuts the text instead of
  // overrunning the buffer.
  std::snprintf(buffer, sizeof buffer, "%.4f", score);
  return buffer;
}

std::string memory_result_repr(const memory::MemoryResult& r) {
  return "MemoryResult(id='" + r.id + "', score=" + score_text(r.score) + ", text='" + preview(r.text, 50) + "')";
}

std::string memory_entry_repr(const memory::MemoryEntry& e) {
  std::string out = "MemoryEntry(";
  // An empty id means that the store will generate one, so it is left out of the repr and the text
  // comes first. Both strings go through append_repr, and the text is shown in full, without the
  // preview limit.
  if (!e.id.empty()) {
    out += "id=";
    append_repr(out, e.id);
    out += ", ";
  }
  out += "text=";
  append_repr(out, e.text);
  return out + ")";
}

const RecordClass<memory::StoredEntry>& stored_entry_class() {
  using T = memory::StoredEntry;
  // The table is a local static, built on first use and shared afterwards. The id and text fields
  // carry no default, unlike the hashes, bands and metadata, which a Python backend may leave out
  // when it builds an entry.
  static const RecordClass<T> c{
      .name = "StoredEntry",
      .doc = "An entry as persisted in a backend, including ELID and LSH band data.\n\n"
             "This is the shape every backend stores and returns.\n\n"
             "Example:\n"
             "```text\n"
             ">>> entry = StoredEntry(id=\"doc1\", text=\"Paris is the capital of France\",\n"
             "...                     text_simhash=3735928559, bands=[\"0000000\"])\n"
             "```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::id>("id", "Unique identifier for this entry."),
                 attr<&T::text>("text", "The original text content."),
                 attr<&T::text_simhash>("text_simhash",
                                        "String-level `SimHash` of the raw text (always available, for local search).")
                     .or_default("0"),
                 attr<&T::elid>("elid", "ELID-encoded embedding string (None when running in local-only mode).")
                     .or_default("None"),
                 attr<&T::simhash_hex>("simhash_hex", "128-bit `SimHash` of the embedding, as a 32-char hex string.")
                     .or_default("None"),
                 attr<&T::bands>("bands", "LSH band strings derived from the embedding `SimHash`.").or_default("..."),
                 attr<&T::metadata>("metadata", "Arbitrary user metadata (returned as a Python dict / value).")
                     .or_default("None")
                     .converted_last()},
      .repr_text = &stored_entry_repr,
  };
  return c;
}

const RecordClass<memory::MemoryEntry>& memory_entry_class() {
  using T = memory::MemoryEntry;
  // Passing None for id has the same effect as omitting it, so the record holds an empty string,
  // the value that memory_entry_repr and the store read as not chosen yet.
  static const RecordClass<T> c{
      .name = "MemoryEntry",
      .doc = "A lightweight input record for adding entries to a [`Memory`] store.\n\n"
             "Args:\n"
             "    text: The text to store.\n"
             "    id: The id to store it under; None (or empty) lets the store generate one.\n"
             "    metadata: Any JSON-like value stored with the text.\n\n"
             "Example:\n"
             "```text\n"
             ">>> entry = MemoryEntry(text=\"Paris is the capital of France\", id=\"doc1\")\n"
             "```",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&T::text>("text", "The text content stored under this entry."),
                 attr<&T::id>("id", "The entry id. Empty string when one will be generated server-side.")
                     .none_means_default("None"),
                 attr<&T::metadata>("metadata", "User metadata associated with this entry.")
                     .or_default("None")
                     .converted_last()},
      .repr_text = &memory_entry_repr,
  };
  return c;
}

const RecordClass<memory::MemoryResult>& memory_result_class() {
  using T = memory::MemoryResult;
  // Python code cannot construct this record or assign to its fields. Instances come from
  // wrap_memory_result, which the search methods use for each hit.
  static const RecordClass<T> c{
      .name = "MemoryResult",
      .doc = "A single search result from a Memory search.\n\n"
             "Example:\n"
             "```text\n"
             ">>> for result in await memory.search(\"capital of France\", limit=3):\n"
             "...     print(result.id, result.score, result.text)\n"
             "```",
      .construct = Construct::None,
      .fields = {attr<&T::id>("id", "The entry's unique identifier.").read_only(),
                 attr<&T::text>("text", "The original text content.").read_only(),
                 attr<&T::score>("score", "Similarity score in [0.0, 1.0], higher means more similar.").read_only(),
                 attr<&T::metadata>("metadata", "Arbitrary user metadata (returned as a Python dict/value).")
                     .read_only()},
      .repr_text = &memory_result_repr,
  };
  return c;
}

}  // namespace

// Each slot is given a function that yields the class description, not the description itself, and
// is defined outside the unnamed namespace to match its extern declaration in memory.h.
TypeSlot stored_entry_type(&record_class_spec<memory::StoredEntry, stored_entry_class>);
TypeSlot memory_entry_type(&record_class_spec<memory::MemoryEntry, memory_entry_class>);
TypeSlot memory_result_type(&record_class_spec<memory::MemoryResult, memory_result_class>);

Ref wrap_memory_result(memory::MemoryResult result) {
  // The result is moved into a shared object of its own, so the Python record stays valid after
  // the engine's result list is gone.
  return wrap(memory_result_type.get(), std::make_shared<memory::MemoryResult>(std::move(result)));
}

void add_memory_entry_class(PyObject* module) { module_add_class(module, memory_entry_type); }

// Ties the engine's error type to the Python exception slot. Functions such as elid_similarity
// rely on it, since they let engine errors escape without a handler of their own.
void register_memory_error_conversion() { register_subsystem_error<memory::MemoryError>(memory_exception); }

void add_memory_entries(PyObject* module) {
  module_add_class(module, stored_entry_type);
  module_add_class(module, memory_result_type);
  add_memory_backend_classes(module);
  module_add_class(module, memory_type);
  add_memory_functions(module);
  // The attribute is published under the same name as Python's builtin MemoryError but is a
  // separate class, so importing it by name hides the builtin in the importing module.
  module_add_exception(module, "MemoryError", memory_exception);
}

}  // namespace ploven::py
