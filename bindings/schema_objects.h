// The Python objects of a processed payload: the canonical payload and its
// schema document, built together in one walk.
#pragma once

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "core/payload.h"

namespace vessa::bindings {

struct PayloadObjects {
  PyRef value;   // json_value_to_py(normalized payload)
  PyRef schema;  // json_value_to_py(generate_schema_json_value(decoded payload, rules, true))
};

/// Both result objects of `r`. Where the decoded payload equals the canonical
/// one, each member name becomes one str shared by the payload's dict and the
/// schema's "properties" dict. The schema's own keys are interned once per
/// process. A failed dict store leaves its exception set.
PyResult<PayloadObjects> payload_objects_to_py(const core::ExportPayloadObjects& r);

}  // namespace vessa::bindings
