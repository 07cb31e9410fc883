#pragma once
// A fresh directory for one test, removed with everything in it afterwards.

#include "platform/testing/temp_dir.h"

namespace ploven::persist::testing {

using test_support::TempDir;

}  // namespace ploven::persist::testing
