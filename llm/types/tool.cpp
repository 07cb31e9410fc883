/*
 * Instantiates the payload variant type once for the program and builds the JSON-schema fragments
 * for tool inputs that refer to stored content.
 */
#include "llm/types/tool.h"

namespace ploven::llm {

// Counterpart of the extern template declaration in tool.h; the two type lists must stay
// identical.
template struct VariantValue<payload::Text, payload::Json, payload::Parts, payload::ProviderRaw>;

using codec::Json;
using codec::JsonObject;

Json content_ref_property(ContentKind kind, std::string_view description) {
  return Json(JsonObject{{"description", Json(description)},
                         {"type", Json("string")},
                         {"x-ploven-content-ref", Json(JsonObject{{"kind", Json(wire_name(kind))}})}});
}

Json content_ref_required_object(std::string_view name, ContentKind kind, std::string_view description,
                                 JsonObject extra_properties) {
  // Replaces any extra property that has the same name. Only this name becomes required: "image"
  // with an extra "width" gives two properties but "required": ["image"].
  extra_properties.insert_or_assign(std::string(name), content_ref_property(kind, description));
  return Json(JsonObject{{"properties", Json(std::move(extra_properties))},
                         {"required", Json(Json::Array{Json(name)})},
                         {"type", Json("object")}});
}

}  // namespace ploven::llm
