// Opens the libtorch backend library once, on first use, and never closes it (its entries and libtorch's
// thread pools live as long as the process).

#include "local/torch/backend.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/core/pool_policy.h"

namespace ploven::local::torch {
namespace {

using EntryFn = const void* (*)(const char*) noexcept;
using SetThreadsFn = void (*)(unsigned) noexcept;
using ThreadsFn = unsigned (*)() noexcept;

struct Library {
  EntryFn entry = nullptr;
  SetThreadsFn set_threads = nullptr;
  ThreadsFn threads = nullptr;
  std::string failure;
};

constexpr const char* kFileName = "libploven_torch.so";

Library open_library() {
  Library library;
#ifndef PLOVEN_TORCH_BUILT
  library.failure = "ploven was built without its libtorch backend";
  return library;
#else
  const std::string path = library_path();
  // libtorch's OpenMP reads its wait policy once, as it loads: its idle threads then sleep instead of
  // spinning beside the other engines' threads.
  pool::prefer_passive_openmp();
  pool::engines_loading();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    library.failure = "the libtorch backend is not available: " + std::string(text != nullptr ? text : path);
    return library;
  }
  library.entry = reinterpret_cast<EntryFn>(::dlsym(handle, "ploven_torch_entry"));
  library.set_threads = reinterpret_cast<SetThreadsFn>(::dlsym(handle, "ploven_torch_set_threads"));
  library.threads = reinterpret_cast<ThreadsFn>(::dlsym(handle, "ploven_torch_threads"));
  if (library.entry == nullptr || library.set_threads == nullptr || library.threads == nullptr) {
    library = Library{};
    library.failure = "the libtorch backend is not available: " + path + " is not ploven's backend library";
    return library;
  }
  library.set_threads(0);
  return library;
#endif
}

const Library& library() {
  static const Library opened = open_library();
  return opened;
}

const Library& opened_or_throw() {
  const Library& opened = library();
  if (opened.entry == nullptr) throw TorchUnavailable(opened.failure);
  return opened;
}

}  // namespace

std::string library_path() {
  if (const char* path = std::getenv("PLOVEN_TORCH_LIBRARY"); path != nullptr && *path != '\0') return path;
  // Beside the binary that holds this code: the extension module, or a test program.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&library_path), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code error;
    const auto beside = std::filesystem::path(info.dli_fname).parent_path() / kFileName;
    if (std::filesystem::is_regular_file(beside, error)) return beside.string();
  }
#ifdef PLOVEN_TORCH_BUILD_LIBRARY
  return PLOVEN_TORCH_BUILD_LIBRARY;
#else
  return kFileName;
#endif
}

bool available() noexcept {
  try {
    return library().entry != nullptr;
  } catch (...) {
    return false;
  }
}

std::string unavailable_reason() { return library().failure; }

const void* entry(std::string_view name) {
  const Library& opened = opened_or_throw();
  const std::string key(name);
  const void* object = opened.entry(key.c_str());
  if (object == nullptr) throw TorchUnavailable("the libtorch backend has no \"" + key + "\"");
  return object;
}

void set_threads(unsigned threads) { opened_or_throw().set_threads(threads); }

unsigned threads() noexcept {
  try {
    const Library& opened = library();
    return opened.threads != nullptr ? opened.threads() : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace ploven::local::torch
