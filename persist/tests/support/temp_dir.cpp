/*
 * Creates a uniquely named directory under the system's temporary path and deletes it with its
 * contents on destruction.
 */
#include "persist/tests/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace ploven::persist::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "ploven-persist-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ploven::persist::testing
