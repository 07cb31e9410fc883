#pragma once
// The one way this layer includes CPython: PY_SSIZE_T_CLEAN first, always.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
