/*
 * Composes annotation texts together with the modules they need, and fills the records that pair
 * those annotations with members. Simple types carry their own import; nested ones go through
 * `composite`, which merges the imports of their parts, so a finished type needs no later scan of
 * its text. The record makers differ mainly in the flags they set and in which fields they leave
 * empty.
 */
#include "python/bind/stub.h"

#include <algorithm>
#include <utility>

namespace ploven::py::stub {
namespace {

// Keeps first-seen order and skips modules already listed; the linear search suits lists this
// short.
void add_imports(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& module : from) {
    if (std::find(into.begin(), into.end(), module) == into.end()) into.push_back(module);
  }
}

// "<outer>[<a>, <b>, ...]": the inner texts in the outer template; the imports of all, plus the outer's.
Type composite(std::string_view outer, std::string_view module, std::initializer_list<Type> inner) {
  // For `dict(str(), integer())` the text grows to "builtins.dict[builtins.str, builtins.int]",
  // and "builtins" is listed once although all three parts bring it.
  Type type{std::string(outer) + "[", {std::string(module)}};
  bool first = true;
  for (const Type& item : inner) {
    if (!first) type.text += ", ";
    first = false;
    type.text += item.text;
    add_imports(type.imports, item.imports);
  }
  type.text += "]";
  return type;
}

}  // namespace

Type own(std::string_view class_name) { return {std::string(class_name), {}}; }
Type builtin(std::string_view name) { return {"builtins." + std::string(name), {"builtins"}}; }
Type typing(std::string_view name) { return {"typing." + std::string(name), {"typing"}}; }

Type str() { return builtin("str"); }
Type integer() { return builtin("int"); }
Type floating() { return builtin("float"); }
Type boolean() { return builtin("bool"); }
Type bytes() { return builtin("bytes"); }
Type none_type() { return {"None", {}}; }
Type any() { return typing("Any"); }
Type object() { return builtin("object"); }

Type optional(const Type& inner) { return composite("typing.Optional", "typing", {inner}); }
Type list(const Type& item) { return composite("builtins.list", "builtins", {item}); }
Type dict(const Type& key, const Type& value) { return composite("builtins.dict", "builtins", {key, value}); }
Type tuple(std::initializer_list<Type> items) { return composite("builtins.tuple", "builtins", items); }
Type sequence(const Type& item) { return composite("typing.Sequence", "typing", {item}); }
Type mapping(const Type& key, const Type& value) { return composite("typing.Mapping", "typing", {key, value}); }
Type union_of(std::initializer_list<Type> alternatives) { return composite("typing.Union", "typing", alternatives); }

Type literal(std::initializer_list<std::string_view> texts) {
  Type type{"typing.Literal[", {"typing"}};
  bool first = true;
  for (std::string_view text : texts) {
    if (!first) type.text += ", ";
    first = false;
    // The text goes between the quotes unescaped, so it must hold no single quote or backslash.
    type.text += '\'';
    type.text += text;
    type.text += '\'';
  }
  type.text += "]";
  return type;
}

Type awaitable(const Type& result) { return composite("typing.Awaitable", "typing", {result}); }

Type callable(std::initializer_list<Type> params, const Type& result) {
  // With an empty outer name only the brackets remain: one `str()` parameter gives
  // "[builtins.str]", and with a `none_type()` result the whole reads
  // "typing.Callable[[builtins.str], None]". No parameters give "[]".
  Type list_of_params = composite("", "typing", params);  // "[a, b]"
  return composite("typing.Callable", "typing", {list_of_params, result});
}

Type callable_any(const Type& result) {
  const Type ellipsis{"...", {}};
  return composite("typing.Callable", "typing", {ellipsis, result});
}

Type self() { return typing("Self"); }

Record method(std::string name, std::vector<Parameter> params, Type result, std::string doc) {
  // The three trailing flags are, in the order `Record` declares them, `is_value`,
  // `has_awaitable_twin` and `omitted`; the other makers below rely on the same order.
  return {std::move(name), std::move(params), std::move(result), std::move(doc), false, false, false};
}

Record method_pair(std::string name, std::vector<Parameter> params, Type result, std::string doc) {
  Record record = method(std::move(name), std::move(params), std::move(result), std::move(doc));
  record.has_awaitable_twin = true;
  return record;
}

Record awaitable_twin(const Record& blocking) {
  // The copy keeps parameters and documentation. A method "run" giving "builtins.str" becomes
  // "arun" giving "typing.Awaitable[builtins.str]"; the flag is cleared so that the twin does not
  // claim a twin of its own.
  Record twin = blocking;
  twin.name = "a" + blocking.name;
  twin.result = awaitable(blocking.result);
  twin.has_awaitable_twin = false;
  return twin;
}

Record attr(std::string name, Type type, std::string doc) {
  return {std::move(name), {}, std::move(type), std::move(doc), true, false, false};
}

Record attr(std::string name, Type type, Type assigned, std::string doc) {
  Record record = attr(std::move(name), std::move(type), std::move(doc));
  // The single "value" parameter is what tells this record from one made by the overload above,
  // whose parameter list is empty.
  record.params.push_back({"value", std::move(assigned)});
  return record;
}

Record omitted(std::string name) {
  Record record = method(std::move(name), {}, {});
  record.omitted = true;
  return record;
}

Record constructor(std::vector<Parameter> params, std::string doc) {
  // The result stays an empty type, since the class is not known here.
  return {"__new__", std::move(params), {}, std::move(doc), false, false, false};
}

Record function(std::vector<Parameter> params, Type result, std::string doc) {
  return {{}, std::move(params), std::move(result), std::move(doc), false, false, false};
}

}  // namespace ploven::py::stub
