// `ContentKind` (the content taxonomy: one shared object per variant, equal to its integer value,
// unhashable, no constructor) and `ContentHandle` (the stable reference a content store hands out).

#include <array>
#include <string>

#include "llm/content/detect.h"
#include "platform/codec/text.h"
#include "python/content/content.h"
#include "python/method_forms.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

using llm::ContentKind;

// Gives Python its view of content kinds and content handles. Setting up the kind class fills a
// process-wide array with the variant objects and hangs the same objects on the class as
// attributes. Engine kinds become Python objects by indexing that array, so the class must be set
// up before the first lookup; in the other direction the kind is read out of the object after a
// type check. The lookups by name, MIME type and extension share one argument reader and end in
// that same array. The handle is described as a record class, with its own repr text.
struct KindObject {
  PyObject_HEAD
  ContentKind kind;
};

// The position is the integer value of the kind: add_variant_objects casts the index to
// ContentKind and uses the same index in variant_objects. ThreeDModel stands at index 4, so
// int(ContentKind.ThreeDModel) is 4. Reordering the names would attach them to other kinds.
constexpr std::array<const char*, 11> kAttributeNames = {"Image", "Audio", "Video", "Document", "ThreeDModel", "Cad",
                                                         "Archive", "Font", "Code", "Data", "Other"};

/// The variants' objects, made when the class is set up and kept for the process.
std::array<PyObject*, 11> variant_objects{};

// The cast is unchecked, so the caller must already know that self is a kind object; PyConv
// compares the type before it calls this.
ContentKind kind_of(PyObject* self) { return reinterpret_cast<KindObject*>(self)->kind; }

Ref wire_name_object(ContentKind kind) { return to_python(llm::wire_name(kind)); }

PyObject* kind_str(PyObject* self) {
  return guarded([&] { return wire_name_object(kind_of(self)).release(); }, static_cast<PyObject*>(nullptr));
}

PyObject* kind_repr(PyObject* self) {
  const std::string text = "ContentKind." + std::string(llm::wire_name(kind_of(self)));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* kind_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(kind_of(self))); }

// Equal to a kind of the same variant and to an integer of its value (see `equal_by_value`).
PyObject* kind_richcompare(PyObject* self, PyObject* other, int op) {
  const auto value_of = [](PyObject* kind) { return static_cast<std::int64_t>(kind_of(kind)); };
  return equal_by_value(self, other, op, value_of(self), value_of);
}

Ref name_str(PyObject* self) { return wire_name_object(kind_of(self)); }

// The array reference of length 1 ties the parameter table to bind<1>. The signature is built per
// call because the function name differs between the three lookups, and the parameter's own name
// goes into the conversion error.
std::string str_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function,
                         const Param (&params)[1]) {
  const Signature signature(function, params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return extract_string(bound[0], {nullptr, params[0].name});
}

constexpr Param kValueParam[] = {{"value"}};
constexpr Param kMimeParam[] = {{"mime"}};
constexpr Param kExtParam[] = {{"ext"}};

Ref from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::string value = str_argument(args, nargs, kwnames, "from_str", kValueParam);
  // The index of the matching name is cast to the kind, so kContentKindNames has to follow the
  // enumerator order. For "three_d_model" the match is at index 4, which gives the ThreeDModel
  // object.
  for (std::size_t i = 0; i < llm::kContentKindNames.size(); ++i) {
    if (llm::kContentKindNames[i] == value) return content_kind_object(static_cast<ContentKind>(i));
  }
  // A name without a match is an error here, whereas the MIME and extension lookups fall back to
  // Other.
  raise(PyExc_ValueError, "unknown content kind: " + codec::quoted_value(value));
  throw_python_error();
}

Ref from_mime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return content_kind_object(llm::detect::kind_from_mime(str_argument(args, nargs, kwnames, "from_mime", kMimeParam)));
}

Ref from_extension(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return content_kind_object(
      llm::detect::kind_from_extension(str_argument(args, nargs, kwnames, "from_extension", kExtParam)));
}

void add_variant_objects(PyObject* type) {
  auto* type_object = reinterpret_cast<PyTypeObject*>(type);
  for (std::size_t i = 0; i < kAttributeNames.size(); ++i) {
    // Filled entries are skipped, so running this again makes no second object for a variant and
    // only sets the attributes again.
    if (variant_objects[i] == nullptr) {
      // Allocates through the type directly, because the class forbids instantiation from Python.
      // The new reference stays with the array; setting the attribute below takes another one for
      // the class.
      PyObject* object = type_object->tp_alloc(type_object, 0);
      if (object == nullptr) throw_python_error();
      reinterpret_cast<KindObject*>(object)->kind = static_cast<ContentKind>(i);
      variant_objects[i] = object;  // kept for the process
    }
    if (PyObject_SetAttrString(type, kAttributeNames[i], variant_objects[i]) < 0) throw_python_error();
  }
}

const ClassSpec& kind_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = object_spec<KindObject>(
        "ContentKind",
        "The kind of content a handle refers to: image, audio, video, document, 3-D model, CAD file,\n"
        "archive, font, code, data or other. Tool-input schemas declare with it what kind of content an\n"
        "argument refers to, and content stores use it to classify and route content.\n\n"
        "Each variant is one shared object; it equals its integer value and is not hashable.",
        Py_TPFLAGS_DISALLOW_INSTANTIATION);
    // PyObject_HashNotImplemented makes hash() raise TypeError, so a kind cannot serve as a dict
    // key or a set member.
    s.slots = {{Py_tp_repr, reinterpret_cast<void*>(&kind_repr)},
               {Py_tp_str, reinterpret_cast<void*>(&kind_str)},
               {Py_tp_richcompare, reinterpret_cast<void*>(&kind_richcompare)},
               {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
               {Py_nb_int, reinterpret_cast<void*>(&kind_int)}};
    s.properties = {property<name_str>("name_str", "The canonical wire name, e.g. ``\"three_d_model\"``.")};
    s.methods = {
        static_method<from_str>("from_str", "from_str(value)\n--\n\nThe kind whose wire name is ``value`` (exact match)."),
        static_method<from_mime>("from_mime",
                                 "from_mime(mime)\n--\n\nThe kind a MIME type names; ``Other`` when none does."),
        static_method<from_extension>(
            "from_extension",
            "from_extension(ext)\n--\n\nThe kind a file extension (without its dot) names, ignoring case; ``Other``\n"
            "when none does."),
    };
    // The variants are instances of the class they are attributes of, so they need the finished
    // type to be allocated from and are added by a hook instead of being listed here.
    s.class_attributes = &add_variant_objects;
    using namespace stub;
    const Type kind = own("ContentKind");
    s.stub = {method("from_str", {{"value", str()}}, kind), method("from_mime", {{"mime", str()}}, kind),
              method("from_extension", {{"ext", str()}}, kind), attr("name_str", str()),
              method("__int__", {}, integer()), method("__eq__", {{"value", object()}}, boolean()),
              method("__ne__", {{"value", object()}}, boolean())};
    for (const char* name : kAttributeNames) s.stub.push_back(attr(name, kind));
    return s;
  }();
  return spec;
}

// ---- ContentHandle ----

std::string handle_repr(const llm::ContentHandle& handle) {
  // The kind appears as its bare wire name, without quotes and without the prefix that kind_repr
  // puts in front.
  std::string out = "ContentHandle(id='" + handle.id + "', kind=" + std::string(llm::wire_name(handle.kind)) + ", mime_type=";
  append_repr(out, handle.mime_type);
  out += ", byte_size=";
  append_repr(out, handle.byte_size);
  out += ", display_name=";
  append_repr(out, handle.display_name);
  out += ")";
  return out;
}

const RecordClass<llm::ContentHandle>& handle_class() {
  using llm::ContentHandle;
  // Built on the first call and shared after that. The id and the kind have no default; the other
  // three fields may be left out and then read as None.
  static const RecordClass<ContentHandle> c{
      .name = "ContentHandle",
      .value_name = "value",
      .doc = "A stable reference to content registered with a content store: the id the store chose and\n"
             "what was known about the content when it was put. Immutable; holds no reference to the store.",
      .construct = Construct::RequiredPositional,
      .fields = {attr<&ContentHandle::id>("id", "Opaque, stable identifier chosen by the store that issued it."),
                 attr<&ContentHandle::kind>("kind", "What kind of content the handle refers to."),
                 attr<&ContentHandle::mime_type>("mime_type", "The MIME type, if known.").or_default("None"),
                 attr<&ContentHandle::byte_size>("byte_size", "The size in bytes, if known.").or_default("None"),
                 attr<&ContentHandle::display_name>("display_name", "A human-readable name, if known.")
                     .or_default("None")},
      .repr_text = &handle_repr,
  };
  return c;
}

}  // namespace

TypeSlot content_kind_type(&kind_spec);
TypeSlot content_handle_type(&record_class_spec<llm::ContentHandle, handle_class>);

Ref content_kind_object(ContentKind kind) {
  // Called for its effect, with the result dropped: setting up the class fills variant_objects.
  // Without it a first use from the engine side could find a null entry.
  content_kind_type.get();
  return Ref::borrow(variant_objects[static_cast<std::size_t>(kind)]);
}

ContentKind PyConv<ContentKind>::from_py(PyObject* value, ArgName where) {
  PyTypeObject* type = content_kind_type.get();
  // The comparison is exact, so the integer 4 is refused as an argument even though it equals
  // ContentKind.ThreeDModel. It also makes the cast inside kind_of valid.
  if (Py_TYPE(value) != type) throw_wrong_type(where, "ContentKind", value);
  return kind_of(value);
}

}  // namespace ploven::py
