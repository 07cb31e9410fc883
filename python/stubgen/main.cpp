// The stub generator: `ploven_stubgen <module.so> <render.py> <out.pyi>`. Loads the built module,
// imports it as `ploven` in an embedded, isolated interpreter with the stub catalogue attached (through
// the module's one exported entry besides PyInit_ploven), so that the module body reports every entry
// it adds together with its stub records, then runs the renderer script, which reads those records
// through the built-in module `_ploven_stub_records` and writes the stubs. Exits non-zero when the
// module cannot be loaded, or the import or the renderer fails (a missing or stray record fails the
// renderer). The module's objects are linked once, into the module.

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "python/bind/python.h"
#include "python/bind/ref.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

std::vector<StubEntry> catalogue;

Ref string_list(const std::vector<std::string>& texts) {
  Ref list = checked(PyList_New(0));
  for (const std::string& text : texts) {
    Ref item = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
  }
  return list;
}

Ref text(const std::string& value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// (name, [(param, type text, required, keyword_only, default text)], result text, doc, is_value, omitted)
Ref record_tuple(const stub::Record& record) {
  Ref params = checked(PyList_New(0));
  for (const stub::Parameter& param : record.params) {
    Ref pair = checked(PyTuple_Pack(5, text(param.name).get(), text(param.type.text).get(),
                                    param.required ? Py_True : Py_False, param.keyword_only ? Py_True : Py_False,
                                    text(param.default_text).get()));
    if (PyList_Append(params.get(), pair.get()) < 0) throw_python_error();
  }
  return checked(PyTuple_Pack(6, text(record.name).get(), params.get(), text(record.result.text).get(),
                              text(record.doc).get(), record.is_value ? Py_True : Py_False,
                              record.omitted ? Py_True : Py_False));
}

const char* kind_name(StubEntry::Kind kind) {
  switch (kind) {
    case StubEntry::Kind::Class: return "class";
    case StubEntry::Kind::Function: return "function";
    case StubEntry::Kind::Constant: return "constant";
    case StubEntry::Kind::Exception: return "exception";
  }
  return "?";
}

// entries() -> [(name, kind, [record], constant type text, [writable property])]
PyObject* entries(PyObject*, PyObject*) {
  return guarded(
      [] {
        Ref list = checked(PyList_New(0));
        for (const StubEntry& entry : catalogue) {
          Ref records = checked(PyList_New(0));
          for (const stub::Record& record : entry.records) {
            if (PyList_Append(records.get(), record_tuple(record).get()) < 0) throw_python_error();
            if (record.has_awaitable_twin &&
                PyList_Append(records.get(), record_tuple(stub::awaitable_twin(record)).get()) < 0) {
              throw_python_error();
            }
          }
          Ref item = checked(PyTuple_Pack(5, text(entry.name).get(), text(kind_name(entry.kind)).get(), records.get(),
                                          text(entry.type.text).get(), string_list(entry.writable).get()));
          if (PyList_Append(list.get(), item.get()) < 0) throw_python_error();
        }
        return list.release();
      },
      static_cast<PyObject*>(nullptr));
}

void add_imports(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& module : from) {
    bool known = false;
    for (const std::string& seen : into) known = known || seen == module;
    if (!known) into.push_back(module);
  }
}

// imports() -> [module]: every module that a recorded type needs.
PyObject* imports(PyObject*, PyObject*) {
  return guarded(
      [] {
        std::vector<std::string> modules;
        for (const StubEntry& entry : catalogue) {
          add_imports(modules, entry.type.imports);
          for (const stub::Record& record : entry.records) {
            if (record.has_awaitable_twin) add_imports(modules, stub::awaitable(record.result).imports);
            add_imports(modules, record.result.imports);
            for (const stub::Parameter& param : record.params) add_imports(modules, param.type.imports);
          }
        }
        return string_list(modules).release();
      },
      static_cast<PyObject*>(nullptr));
}

PyMethodDef records_functions[] = {
    {"entries", &entries, METH_NOARGS, "Every module entry the module body reported, in order, with its records."},
    {"imports", &imports, METH_NOARGS, "The modules the recorded types need."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef records_module = {PyModuleDef_HEAD_INIT, "_ploven_stub_records", nullptr, -1, records_functions,
                              nullptr, nullptr, nullptr, nullptr};

PyObject* init_records_module() { return PyModule_Create(&records_module); }

bool initialise(const char* program) {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);  // the caller's PYTHONPATH and site-packages play no part
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "ploven_stubgen: %s\n", status.err_msg ? status.err_msg : "interpreter start failed");
    return false;
  }
  return true;
}

// Runs the renderer as `__main__` with argv [script, output].
bool run_renderer(const char* script, const char* output) {
  Ref runpy = Ref::steal(PyImport_ImportModule("runpy"));
  Ref argv = runpy ? Ref::steal(Py_BuildValue("[ss]", script, output)) : Ref();
  if (!argv || PySys_SetObject("argv", argv.get()) < 0) return false;
  Ref run_path = Ref::steal(PyObject_GetAttrString(runpy.get(), "run_path"));
  Ref args = run_path ? Ref::steal(Py_BuildValue("(s)", script)) : Ref();
  Ref kwargs = args ? Ref::steal(Py_BuildValue("{ss}", "run_name", "__main__")) : Ref();
  Ref result = kwargs ? Ref::steal(PyObject_Call(run_path.get(), args.get(), kwargs.get())) : Ref();
  return static_cast<bool>(result);
}

}  // namespace
}  // namespace ploven::py

int main(int argc, char** argv) {
  using namespace ploven::py;
  if (argc != 4) {
    std::fprintf(stderr, "usage: ploven_stubgen <module.so> <render.py> <out.pyi>\n");
    return 2;
  }
  // Kept loaded until the process ends; the module resolves the C API against this program's libpython.
  void* built = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (built == nullptr) {
    std::fprintf(stderr, "ploven_stubgen: %s\n", dlerror());
    return 1;
  }
  auto* init_module = reinterpret_cast<PyObject* (*)()>(dlsym(built, "PyInit_ploven"));
  auto* attach_catalogue = reinterpret_cast<void (*)(void*)>(dlsym(built, "ploven_set_stub_catalogue"));
  if (init_module == nullptr || attach_catalogue == nullptr) {
    std::fprintf(stderr, "ploven_stubgen: %s does not export PyInit_ploven and ploven_set_stub_catalogue\n", argv[1]);
    return 1;
  }
  if (PyImport_AppendInittab("ploven", init_module) < 0 ||
      PyImport_AppendInittab("_ploven_stub_records", &init_records_module) < 0) {
    std::fprintf(stderr, "ploven_stubgen: cannot register the built-in modules\n");
    return 1;
  }
  if (!initialise(argv[0])) return 1;
  attach_catalogue(&catalogue);
  bool ok = false;
  {
    Ref module = Ref::steal(PyImport_ImportModule("ploven"));
    ok = module && run_renderer(argv[2], argv[3]);
    if (!ok) PyErr_Print();
  }
  attach_catalogue(nullptr);
  if (Py_FinalizeEx() < 0) ok = false;
  return ok ? 0 : 1;
}
