// Python objects to JsonValue and back.
#pragma once

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "core/json_value.h"

namespace vessa::bindings {

/// Containers nested deeper than this raise RecursionError instead of
/// converting: every recursive step of the module stays far from the end of
/// the native stack at this depth, also on threads with small stacks.
constexpr unsigned max_conversion_depth = 1024;  // the 1025th nested container fails

/// The fixed TypeError text for an object of no supported type.
constexpr const char* unsupported_type_message =
    "unsupported value type for export payload processing: expected None, bool, int, float, "
    "str, list, tuple or dict";

/// Converts a borrowed object tree. On failure an exception is set and nothing
/// of the partial value survives.
PyResult<core::JsonValue> py_to_json_value(PyObject* obj);

/// New Python objects for `value`; dicts iterate in the value's key order.
PyResult<PyRef> json_value_to_py(const core::JsonValue& value);

}  // namespace vessa::bindings
