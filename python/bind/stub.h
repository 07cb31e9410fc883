#pragma once
// Type-stub records: the annotations of a class's constructor, methods, properties and slots, of a
// module function or of a constant, written once beside the class table they describe. The module
// itself never reads them; the stub generator (python/stubgen) turns them into `ploven.pyi`, taking
// names, parameter kinds, defaults and docstrings from the live objects, and refuses a public member
// without a record or a record that matches no member.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::py::stub {

/// A type as the stubs write it: its text and the modules that text needs imported.
struct Type {
  std::string text;
  std::vector<std::string> imports;
};

/// A class of this module, by the name it has in the module ("WorkflowResult").
Type own(std::string_view class_name);
/// A builtin type by name, written "builtins.<name>" so that module names such as `TimeoutError`
/// or a method called `list` cannot shadow it.
Type builtin(std::string_view name);
/// A name from `typing` ("Any" → "typing.Any").
Type typing(std::string_view name);

Type str();
Type integer();
Type floating();
Type boolean();
Type bytes();
/// "None" (named so that it cannot clash with `ploven::py::none`, the None object).
Type none_type();
/// Any Python value the module stores and hands back unchanged (a result a caller uses freely).
Type any();
/// Any Python object accepted as an argument.
Type object();

Type optional(const Type& inner);
Type list(const Type& item);
Type dict(const Type& key, const Type& value);
Type tuple(std::initializer_list<Type> items);
Type sequence(const Type& item);
Type mapping(const Type& key, const Type& value);
Type union_of(std::initializer_list<Type> alternatives);
/// One of these texts: "typing.Literal['a', 'b']".
Type literal(std::initializer_list<std::string_view> texts);
/// An awaitable of `result` ("typing.Awaitable[<result>]"): what an asynchronous method returns (an
/// asyncio future or an already-complete awaitable, made when the method is called: never a coroutine,
/// so `asyncio.run` and `create_task` refuse it), and what a Python hook may return.
Type awaitable(const Type& result);
/// A callable with these positional parameters and this result.
Type callable(std::initializer_list<Type> params, const Type& result);
/// A callable with any parameters ("typing.Callable[..., <result>]").
Type callable_any(const Type& result);
/// "typing.Self": the receiver's own class, also for subclasses.
Type self();

/// One parameter: its name as the text signature has it, and its type (the element type of
/// `*args`, the value type of `**kwargs`). `required` drops the default in this record: an
/// overload that applies only when the argument is given. For a slot whose runtime signature takes
/// anything (`__init__` of a class table, `(*args, **kwargs)`), the record also states what the live
/// object cannot show: `keyword_only`, and `default_text`, the default as the stub writes it ("None").
struct Parameter {
  std::string name;
  Type type;
  bool required = false;
  bool keyword_only = false;
  std::string default_text = {};
};

/// The record of one member, matched to it by name: a method or function (every parameter but
/// `self`/`cls` typed), a property or class attribute (no parameters: its value type), a slot
/// ("__getitem__", "__anext__", ...) or the constructor ("__new__"). `doc`, when set, is the
/// member's documentation in the stubs (the constructor has none otherwise). Several records with
/// one name are overloads.
struct Record {
  std::string name;
  std::vector<Parameter> params;
  Type result;
  std::string doc;
  /// Whether the record is a property or attribute (its `result` is the value's type).
  bool is_value = false;
  /// Whether the method has an awaitable twin "a<name>" (`add_method_pair`): same parameters, an
  /// awaitable of the same result.
  bool has_awaitable_twin = false;
  /// Whether the member is left out of the stubs on purpose (a slot that only refuses).
  bool omitted = false;
};

/// A method, function or slot.
Record method(std::string name, std::vector<Parameter> params, Type result, std::string doc = {});
/// A blocking method and its awaitable twin "a<name>", as `add_method_pair` adds them.
Record method_pair(std::string name, std::vector<Parameter> params, Type result, std::string doc = {});
/// The twin's record: "a<name>", the same parameters, an awaitable of the result.
Record awaitable_twin(const Record& blocking);
/// A property (read-only or writable, as the class table declares it) or a class attribute.
Record attr(std::string name, Type type, std::string doc = {});
/// A writable property whose setter takes a wider type than the getter returns (a list read back from
/// any sequence): `type` is what it reads as, `assigned` what it is written with.
Record attr(std::string name, Type type, Type assigned, std::string doc = {});
/// A member left out of the stubs on purpose, such as a slot that always raises: type checkers then
/// reject its use as the module does.
Record omitted(std::string name);
/// The constructor: annotated as returning the class itself (`typing.Self` where Python code may
/// subclass it).
Record constructor(std::vector<Parameter> params, std::string doc = {});
/// The signature of a module function (its name is the definition's).
Record function(std::vector<Parameter> params, Type result, std::string doc = {});

/// The records of one class, as `ClassSpec::stub` holds them.
using Records = std::vector<Record>;

}  // namespace ploven::py::stub
