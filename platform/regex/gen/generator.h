#pragma once
// What the build-time generators share (they run before any library of the tree is built, so this is
// header-only and uses the standard library alone): reading an input whole, writing an output whole
// under a temporary name renamed into place, and the `main` that takes the generator's two paths. It
// lives beside the lowest of them, the Unicode class generator, where every later one may include it.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ploven::generator {

/// The whole file; std::runtime_error "cannot read {path}".
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Writes `bytes` to "{path}.tmp", then renames it to `path`, so that a failed run leaves no half-written
/// output behind for the build to take; std::runtime_error "cannot write {path}.tmp".
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

/// The `main` of a generator called as "{name} {arguments}" with two paths: `run(first, second)`'s exit
/// code; 2 after "usage: {name} {arguments}" when the count is wrong; 1 after "{name}: {what}" when it throws.
template <class Run>
int main_with_two_paths(int argc, char** argv, const char* name, const char* arguments, Run run) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s %s\n", name, arguments);
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace ploven::generator
