// Python.h, included once for the whole binding layer. Py_LIMITED_API comes from
// the build, never from a source file.
#pragma once

#define PY_SSIZE_T_CLEAN
#pragma GCC system_header
#include <Python.h>
