// Python objects read into a tape, as the conversion reads them into a value:
// the same type tests, order, failures and depth bound, with an explicit stack
// instead of recursion.
#pragma once

#include <vector>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "core/json_tape.h"

namespace vessa::bindings {

/// A tape read from Python objects, with strong references to every object
/// whose UTF-8 it views (the str objects on 3.10 and later, their bytes on 3.9).
struct PyTape {
  core::JsonTape tape;
  std::vector<PyRef> held;
};

/// Reads the borrowed object tree `obj`. On failure the conversion's exception
/// is set and nothing is kept.
PyResult<PyTape> py_to_tape(PyObject* obj);

}  // namespace vessa::bindings
