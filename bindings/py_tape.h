// Python objects read into a tape: the conversion's type tests, order,
// failures and depth bound (bindings/py_value.h), with an explicit stack
// instead of recursion. The same walk reads schema documents straight into
// their JsonSchema writer, and a span's values into their Struct bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "core/json_tape.h"
#include "core/protobuf_struct.h"
#include "core/schema_proto.h"

namespace vessa::bindings {

/// A tape read from Python objects, with strong references to every object
/// whose UTF-8 it views (the str objects on 3.10 and later, their bytes on 3.9).
struct PyTape {
  core::JsonTape tape;
  std::vector<PyRef> held;
};

/// Reads the borrowed object tree `obj`. On failure the conversion's exception
/// is set and nothing is kept. `values_hint`: about how many values it holds,
/// when the caller knows (a few rules); 0 for room for a typical payload's.
PyResult<PyTape> py_to_tape(PyObject* obj, std::size_t values_hint = 0);

/// py_to_tape of a payload, read into the tape and vectors this thread kept
/// from its last call (see keep_py_tape) when it kept them, else into new ones.
PyResult<PyTape> py_to_kept_tape(PyObject* obj);

/// Drops the references `t` holds and keeps its tape's room and its vector's
/// for this thread's next py_to_kept_tape, unless the thread keeps a tape
/// already (a call made meanwhile kept its own) or this one outgrew a few
/// payloads' room (then it is freed).
void keep_py_tape(PyTape&& t) noexcept;

/// The Struct bytes of the borrowed object tree `obj` (none when it is no
/// dict), walked as py_to_tape walks it, with its numbers as given (no round
/// trip). `sink` writes each container as it closes, so that no write recurses
/// however deep the value nests, and keeps the bytes, which the result views.
/// On failure the conversion's exception is set.
PyResult<std::string_view> py_struct_bytes(PyObject* obj, core::StructSink& sink);

/// Walks the borrowed object tree `obj` as py_struct_bytes does, keeping
/// nothing: the same failures, for a value whose Struct bytes are not needed.
/// False with the conversion's exception set on failure.
bool py_walk_for_failures(PyObject* obj);

/// The encoded JsonSchemas of the schema documents `first` and `second`,
/// borrowed object trees walked one after the other, each as py_to_tape walks
/// it (the same failures, in the same order), by one walker (the texts it has
/// met carry over) into one writer. On failure the conversion's exception is
/// set.
PyResult<std::array<std::string, 2>> py_schema_document_protos(PyObject* first, PyObject* second);

}  // namespace vessa::bindings
