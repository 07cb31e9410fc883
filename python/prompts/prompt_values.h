#pragma once
// Conversions shared by the Python prompt classes: keyword arguments into template variables, path
// arguments into file-system paths. Interpreter lock held.

#include <filesystem>

#include "prompts/template.h"
#include "python/bind/fastcall_args.h"

namespace ploven::py {

/// The keyword arguments of a render call (a dict in call order, or null) as variables: every value must
/// be a str, else TypeError "variable '{}' must be a string, got {}".
prompts::Variables variables_from_keywords(PyObject* keywords);

/// A str or os.PathLike argument (never bytes) as an operating-system path, encoded with the
/// interpreter's file-system encoding; TypeError naming the argument otherwise.
std::filesystem::path extract_path(PyObject* value, ArgName where);

}  // namespace ploven::py
