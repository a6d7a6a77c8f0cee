// Python objects to JsonValue.
#pragma once

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/py_value.h"
#include "bindings/python.h"
#include "core/json_value.h"

namespace vessa::bindings {

/// Converts a borrowed object tree. On failure an exception is set and nothing
/// of the partial value survives.
PyResult<core::JsonValue> py_to_json_value(PyObject* obj);

}  // namespace vessa::bindings
