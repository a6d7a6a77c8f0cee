// The Python objects of a processed payload: the canonical payload, read from
// its tape, and its schema document, written by the schema walk.
#pragma once

#include <string>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "core/json_tape.h"
#include "core/payload.h"

namespace vessa::bindings {

struct PayloadObjects {
  PyRef value;              // the canonical payload
  PyRef schema;             // its decoded form's schema document
  std::string schema_hash;  // of the schema document's text
};

/// Both result objects of a payload processed in `tape` (by
/// `process_export_payload_tape_but_schema`), and the schema's hash: one walk
/// of the schema writes its text and makes its objects. Each member name of
/// the canonical payload becomes one str, which the schema's "properties"
/// dicts share where they describe the same member; the schema's own keys are
/// interned once per process. Dicts that can hold no cycle (every schema
/// dict) are left untracked by the cyclic garbage collector, as CPython leaves
/// such dicts itself. A failed store leaves its exception set.
PyResult<PayloadObjects> payload_objects_to_py(const core::JsonTape& tape,
                                               const core::PayloadTapeResult& r);

}  // namespace vessa::bindings
