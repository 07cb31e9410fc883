#pragma once
// Conversions shared by the Python faces of the stored records (checkpoints and snapshots): their
// string-keyed maps of JSON values as dicts, and UUID text (run ids, keys) as a UUID. Interpreter
// lock held.

#include <map>
#include <string>
#include <string_view>

#include "platform/codec/json.h"
#include "platform/codec/uuid.h"
#include "python/bind/ref.h"
#include "python/convert.h"

namespace ploven::py {

/// A new dict: each key as str, each value through `json_to_py`. A failing conversion propagates.
Ref json_map_to_dict(const std::map<std::string, codec::Json>& map, Trust trust);

/// The UUID that `text` spells in any of its standard forms; ValueError `prefix` and the parser's
/// description otherwise (thrown as PythonError).
codec::Uuid parse_uuid(std::string_view text, std::string_view prefix);

/// `parse_uuid` with the prefix "invalid run_id UUID: ".
codec::Uuid parse_run_id(std::string_view text);

}  // namespace ploven::py
