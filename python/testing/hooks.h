#pragma once
// Private hooks that let the test suite drive the binding layer and the bridge directly. Built into the
// module only with the CMake option PLOVEN_TEST_HOOKS (on in test builds, off in the installed module).

#include <vector>

#include "python/bind/python.h"

namespace ploven::py {

/// With PLOVEN_TESTING=1 in the environment at import, sets the attribute `_testing` (a module of
/// test hooks) on the module, outside `__all__`. Otherwise does nothing.
void add_testing_hooks_if_enabled(PyObject* module);

/// The bridge's hooks (bridge.cpp); definitions live for the process.
std::vector<PyMethodDef> bridge_testing_functions();
/// The value conversion's hooks (convert.cpp); definitions live for the process.
std::vector<PyMethodDef> convert_testing_functions();
/// The checkpoint stores' hooks (persist.cpp); definitions live for the process.
std::vector<PyMethodDef> persist_testing_functions();
/// The workflow context's hooks (context.cpp); definitions live for the process.
std::vector<PyMethodDef> context_testing_functions();
/// The model-layer types' hooks (model_types.cpp); definitions live for the process.
std::vector<PyMethodDef> model_types_testing_functions();
/// The model wrappers' hooks (model.cpp); definitions live for the process.
std::vector<PyMethodDef> model_testing_functions();
/// The workflow API's hooks (workflow.cpp); definitions live for the process.
std::vector<PyMethodDef> workflow_testing_functions();
/// The telemetry classes' hooks (telemetry.cpp); definitions live for the process.
std::vector<PyMethodDef> telemetry_testing_functions();
/// The model cache's hooks (model_cache.cpp); definitions live for the process.
std::vector<PyMethodDef> model_cache_testing_functions();
/// The model manager's hooks (manager.cpp); definitions live for the process.
std::vector<PyMethodDef> manager_testing_functions();
/// The HTTP transport's hooks (http.cpp); definitions live for the process.
std::vector<PyMethodDef> http_testing_functions();

/// The control plane's hooks (controlplane.cpp); definitions live for the process.
std::vector<PyMethodDef> controlplane_testing_functions();
/// The peers' hooks (peer.cpp); definitions live for the process.
std::vector<PyMethodDef> peer_testing_functions();

/// The custom-provider host dispatch's hooks (compute.cpp); definitions live for the process.
std::vector<PyMethodDef> compute_testing_functions();

/// The content stores' hooks (content.cpp); definitions live for the process.
std::vector<PyMethodDef> content_testing_functions();
/// The fal provider's hooks (fal.cpp); definitions live for the process.
std::vector<PyMethodDef> fal_testing_functions();
/// The music model hooks.
std::vector<PyMethodDef> music_testing_functions();
/// The completion streams' hooks (completion_stream.cpp); definitions live for the process.
std::vector<PyMethodDef> completion_stream_testing_functions();
/// llama_cpp_provider.
std::vector<PyMethodDef> local_testing_functions();

}  // namespace ploven::py
