// The Python `ResponseFormat`: the typed hint with which a program asks for structured output; its
// `to_dict` is the plain dict that request options take as their `response_format`.

#include "platform/codec/text.h"
#include "python/method_forms.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

/// Free text, any JSON object, or JSON following a named schema.
struct ResponseFormat {
  // The value of a kind is used as an index into kKindNames, so the two lists must keep the same
  // order. A new kind needs its text at the matching position.
  enum class Kind : std::uint8_t { Text, JsonObject, JsonSchema };
  Kind kind = Kind::Text;
  // The name and the schema mean something for JsonSchema alone. plain_format leaves them empty,
  // and the getters and to_dict test the kind before they read them.
  std::string name;
  codec::Json schema;
  // False here and for the plain kinds, while json_schema starts from true when the caller leaves
  // the argument out.
  bool strict = false;
};

// These texts serve both as the Python `kind` and as the "type" entry of the dict, so changing one
// also changes what request options receive.
constexpr std::string_view kKindNames[] = {"text", "json_object", "json_schema"};

// There is no range check, so the kind must be one of the three enumerators: JsonSchema is 2 and
// gives "json_schema". The view points to a string literal and stays valid after the format is
// gone.
std::string_view kind_name(const ResponseFormat& format) { return kKindNames[static_cast<std::size_t>(format.kind)]; }

Ref format_kind(const ResponseFormat& format) { return to_python(kind_name(format)); }

// The test is on the kind and not on an empty name, so a schema format built with the name ""
// still reports "" and not None.
Ref format_schema_name(const ResponseFormat& format) {
  return format.kind == ResponseFormat::Kind::JsonSchema ? to_python(std::string_view(format.name)) : none();
}

// None tells a plain format apart from a schema format whose schema is an empty object. The stored
// JSON is converted anew on each read.
Ref format_schema(const ResponseFormat& format) {
  return format.kind == ResponseFormat::Kind::JsonSchema ? json_to_py(format.schema, Trust::Untrusted) : none();
}

// Has no None case: the plain kinds read as False.
Ref format_strict(const ResponseFormat& format) { return to_python_bool(format.strict); }

// Shows the kind alone, so two schema formats with different names or schemas print the same.
std::string format_repr(const ResponseFormat& format) {
  return "ResponseFormat(kind=" + codec::debug_quoted(kind_name(format)) + ")";
}

// A free-text format gives just {"type": "text"}; a schema format gives four keys, "type", "name",
// "schema" and "strict", side by side at the top level.
Ref to_dict(PyObject* self) {
  const ResponseFormat& format = value_of<ResponseFormat>(self);
  codec::JsonObject object{{"type", codec::Json(kind_name(format))}};
  // The three keys go in together, so "strict" is present for a schema format even when it is
  // False, and absent for the plain kinds.
  if (format.kind == ResponseFormat::Kind::JsonSchema) {
    object.insert_or_assign("name", codec::Json(format.name));
    object.insert_or_assign("schema", format.schema);
    object.insert_or_assign("strict", codec::Json(format.strict));
  }
  return json_to_py(codec::Json(std::move(object)), Trust::Untrusted);
}

// The kind is a template argument because the method table takes a function with no room for extra
// state; each instantiation becomes its own static method.
template <ResponseFormat::Kind K>
Ref plain_format(PyObject*) {
  return wrap(response_format_type.get(), std::make_shared<ResponseFormat>(ResponseFormat{K, {}, {}, false}));
}

// Parameters may be passed by position or by name, and `bound` follows the order of `params`: 0 is
// the name, 1 the schema, 2 the strict flag.
Ref json_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"name"}, {"schema"}, {"strict", false}};
  static constexpr Signature signature("json_schema", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  ResponseFormat format{ResponseFormat::Kind::JsonSchema, extract_string(bound[0], {"json_schema", "name"}), {}, true};
  // A null entry means the argument was left out and keeps the true set above. An explicit None is
  // not null, so it goes through extract_bool like any other value.
  if (bound[2] != nullptr) format.strict = extract_bool(bound[2], {"json_schema", "strict"});
  // Converted last, so a bad name or flag is reported before the schema is looked at. The object
  // is wrapped only after the conversions have succeeded.
  format.schema = py_to_json(bound[1]);
  return wrap(response_format_type.get(), std::make_shared<ResponseFormat>(std::move(format)));
}

const RecordClass<ResponseFormat>& response_format_class() {
  using F = ResponseFormat;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The attributes are computed because what Python sees differs from what is stored: the
  // kind as text, and None where a plain format has no schema.
  static const RecordClass<F> c{
      .name = "ResponseFormat",
      .doc = "Typed response-format hint for structured output.\n\n"
             "Build one with ``ResponseFormat.text()``, ``ResponseFormat.json_object()`` or\n"
             "``ResponseFormat.json_schema(name, schema)``; ``to_dict()`` gives the plain dict that\n"
             "request options take::\n\n"
             "    fmt = ResponseFormat.json_schema(\"Person\", {\"type\": \"object\"})\n"
             "    options = ModelOptions(response_format=fmt.to_dict())",
      .fields = {computed<F>("kind", &format_kind, stub::str(), "``\"text\"``, ``\"json_object\"`` or ``\"json_schema\"``."),
                 computed<F>("schema_name", &format_schema_name, stub::optional(stub::str()), "The schema's name, for ``json_schema``."),
                 computed<F>("schema", &format_schema, stub::any(), "The JSON schema, for ``json_schema``."),
                 computed<F>("strict", &format_strict, stub::boolean(), "Whether the schema is to be followed strictly.")},
      .repr_text = &format_repr,
      .methods = {static_noargs_method<plain_format<F::Kind::Text>>("text",
                                                                   "text()\n--\n\nBuild a free-text response format."),
                  static_noargs_method<plain_format<F::Kind::JsonObject>>(
                      "json_object", "json_object()\n--\n\nBuild a JSON-object response format (any valid JSON object)."),
                  static_method<json_schema>("json_schema", "json_schema(name, schema, strict=True)\n--\n\nBuild a "
                                                            "JSON-Schema response format."),
                  noargs_method<to_dict>("to_dict", "to_dict($self)\n--\n\nThe response format as the dict that "
                                                    "request options take.")},
      .stub = {stub::method("text", {}, stub::own("ResponseFormat")),
               stub::method("json_object", {}, stub::own("ResponseFormat")),
               stub::method("json_schema", {{"name", stub::str()}, {"schema", stub::object()}, {"strict", stub::boolean()}},
                            stub::own("ResponseFormat")),
               stub::method("to_dict", {}, stub::dict(stub::str(), stub::any()))},
  };
  return c;
}

}  // namespace

TypeSlot response_format_type(&record_class_spec<ResponseFormat, response_format_class>);

}  // namespace ploven::py
