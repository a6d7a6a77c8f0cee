#include "bindings/functions.h"

#include <string>
#include <vector>

#include "bindings/py_tape.h"
#include "bindings/schema_objects.h"
#include "bindings/unicode.h"
#include "core/hash.h"
#include "core/json_canonical.h"
#include "core/normalize.h"
#include "core/export_request_proto.h"
#include "core/payload.h"
#include "core/protobuf_struct.h"
#include "core/span_proto.h"

namespace vessa::bindings {

Outcome normalize_json(Text payload_json) {
  auto text = core::write_normalized_json(payload_json.view());
  if (!text) return text.error();
  return to_py_str(text.value().view(), payload_json);
}

Outcome deterministic_hash(Text payload_json) {
  auto hash = core::deterministic_hash(payload_json.view());
  if (!hash) return hash.error();
  return to_py_str(hash.value());
}

Outcome normalize_and_hash(Text payload_json) {
  auto r = core::normalize_and_hash(payload_json.view());
  if (!r) return r.error();
  return to_py_tuple(to_py_str(r->normalized.view(), payload_json), to_py_str(r->hash));
}

Outcome object_to_protobuf_struct_bytes(Text payload_json) {
  // Written once into the writer's buffer, copied once into the bytes object;
  // a large text's buffer is given back as it is copied.
  core::StructBytesWriter writer;
  auto bytes = writer.write(payload_json.view());
  if (!bytes) return bytes.error();
  PyRef result =
      checked_result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.value().size())));
  writer.move_to(bytes.value(), PyBytes_AsString(result.get()));
  return result;
}

Outcome object_to_protobuf_struct_field_count(Text payload_json) {
  auto count = core::object_to_protobuf_struct_field_count(payload_json.view());
  if (!count) return count.error();
  return to_py_uint(count.value());
}

Outcome process_export_payload(Text payload_json, std::optional<Text> schema_merges_json) {
  std::optional<std::string_view> merges;
  if (schema_merges_json) merges = schema_merges_json->view();
  auto r = core::process_export_payload(payload_json.view(), merges);
  if (!r) return r.error();
  return to_py_tuple(to_py_str(r->normalized_json), to_py_str(r->decoded_json),
                     to_py_str(r->value_hash), to_py_str(r->schema_json),
                     to_py_str(r->schema_hash), to_py_bytes(r->proto_struct_bytes));
}

namespace {

// A result object that could not be built becomes a serialization error naming
// the Python exception ("TypeName: text"). An exception that is no ordinary
// failure (MemoryError, KeyboardInterrupt, SystemExit, ...) is raised as it is.
Outcome result_conversion_error() {
  rethrow_pending_fault();
  if (!pending_error_is_ordinary()) return ErrorSet{};
  const FetchedError fetched = fetch_normalized_error();
  const PyRef& owned_value = fetched.value;
  std::string message = "unknown error";
  if (owned_value) {
    PyRef name = type_qualname(owned_value.get());
    PyRef text = name ? PyRef::steal(PyObject_Str(owned_value.get())) : PyRef();
    PyRef joined = text ? PyRef::steal(PyUnicode_FromFormat("%U: %U", name.get(), text.get()))
                        : PyRef();
    PyRef utf8 = joined ? PyRef::steal(PyUnicode_AsUTF8String(joined.get())) : PyRef();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (utf8 && PyBytes_AsStringAndSize(utf8.get(), &data, &size) == 0) {
      message.assign(data, static_cast<std::size_t>(size));
    }
    if (!drop_error()) return ErrorSet{};  // what making the message raised
  }
  return core::CoreError::serialization(std::move(message));
}

}  // namespace

Outcome process_export_payload_pyobject(PyObject* payload, PyObject* schema_merges) {
  // 1. The payload read into a tape; a conversion failure is raised as it is.
  auto walked = py_to_kept_tape(payload);
  if (!walked) return ErrorSet{};
  // 2. Schema merges as JSON text, read back by the core with the text's own rules.
  std::optional<std::string> merges_text;
  if (schema_merges != Py_None) {
    // Rules name a few members, each with a few fields.
    auto merges = py_to_tape(schema_merges, 16);
    if (!merges) return ErrorSet{};
    // Written as converted, floats as they are, without a depth limit.
    merges_text = core::json_text_up_to_depth(merges->tape, UINT32_MAX);
  }
  std::optional<std::string_view> merges_view;
  if (merges_text) merges_view = *merges_text;
  // 3. The core work, in the tape.
  core::JsonTape& tape = walked->tape;
  auto r = core::process_export_payload_tape_but_schema(tape, merges_view);
  if (!r) return r.error();
  // 4. Result objects: the canonical payload and the schema document, whose
  // text is hashed.
  auto objects = payload_objects_to_py(tape, r.value());
  if (!objects) return result_conversion_error();
  // 5. The five-member tuple; the tape's room is kept for the thread's next call.
  PyRef result = to_py_tuple(std::move(objects->value), to_py_str(r->value_hash),
                             std::move(objects->schema), to_py_str(objects->schema_hash),
                             to_py_bytes(r->proto_struct_bytes));
  keep_py_tape(std::move(walked.value()));
  return result;
}

namespace {

/// None (absent) or the content of a bytes object. The view stays valid for
/// the call: the argument is borrowed from the caller and bytes are immutable.
PyResult<std::optional<std::string_view>> py_any_to_optional_bytes(PyObject* obj) {
  if (obj == Py_None) return std::optional<std::string_view>();
  if (!PyBytes_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes or None");
    return ErrorSet{};
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return take_error();
  return std::optional<std::string_view>(std::string_view(data, static_cast<std::size_t>(size)));
}

/// The Struct bytes of a value argument (py_struct_bytes: a span keeps its
/// values' numbers as given), kept by `sink`; None is absent, no bytes. When
/// its Struct bytes are given (`given` is not None: they win, or fail as no
/// bytes), the value is walked for its failures alone, and gives no bytes.
PyResult<std::string_view> value_struct_bytes(PyObject* obj, PyObject* given, core::StructSink& sink) {
  if (obj == Py_None) return std::string_view();
  if (given != Py_None) {
    if (!py_walk_for_failures(obj)) return ErrorSet{};
    return std::string_view();
  }
  return py_struct_bytes(obj, sink);
}

ErrorSet invalid_enum(const char* field, std::int32_t value) {
  PyErr_Format(PyExc_ValueError, "invalid %s enum: %d", field, static_cast<int>(value));
  return {};
}

}  // namespace

Outcome build_span_proto_bytes_pyobject(
    Text trace_id, Text span_id, Text parent_span_id, Text name, Text package_name,
    Text instrumentation_name, Text submodule_name, std::int32_t package_type,
    std::optional<Text> environment, std::int32_t kind, PyObject* input_schema,
    PyObject* output_schema, Text input_schema_hash, Text output_schema_hash,
    Text input_value_hash, Text output_value_hash, std::int32_t status_code, Text status_message,
    bool is_pre_app_start, bool is_root_span, std::int64_t timestamp_seconds,
    std::int32_t timestamp_nanos, std::int64_t duration_seconds, std::int32_t duration_nanos,
    PyObject* metadata, PyObject* input_value, PyObject* output_value,
    PyObject* input_value_proto_struct_bytes, PyObject* output_value_proto_struct_bytes) {
  // 2. The schema documents, read into their encoding; None is null.
  auto schemas = py_schema_document_protos(input_schema, output_schema);
  if (!schemas) return ErrorSet{};
  // 3. The values, walked even when their Struct bytes are given and win (for
  // their failures alone then).
  core::StructSink meta_sink, in_sink, out_sink;
  auto meta = value_struct_bytes(metadata, Py_None, meta_sink);
  if (!meta) return ErrorSet{};
  auto in_value = value_struct_bytes(input_value, input_value_proto_struct_bytes, in_sink);
  if (!in_value) return ErrorSet{};
  auto out_value = value_struct_bytes(output_value, output_value_proto_struct_bytes, out_sink);
  if (!out_value) return ErrorSet{};
  // 4. Pre-encoded Struct bytes.
  auto in_bytes = py_any_to_optional_bytes(input_value_proto_struct_bytes);
  if (!in_bytes) return ErrorSet{};
  auto out_bytes = py_any_to_optional_bytes(output_value_proto_struct_bytes);
  if (!out_bytes) return ErrorSet{};
  // 5. Enum ranges, as unsigned comparisons so that every negative value fails.
  if (static_cast<std::uint32_t>(package_type) >= 12) return invalid_enum("package_type", package_type);
  if (static_cast<std::uint32_t>(kind) >= 6) return invalid_enum("kind", kind);
  if (static_cast<std::uint32_t>(status_code) >= 3) return invalid_enum("status_code", status_code);
  // 6. The span.
  core::SpanBuildInput in;
  in.trace_id = trace_id.view();
  in.span_id = span_id.view();
  in.parent_span_id = parent_span_id.view();
  in.name = name.view();
  in.package_name = package_name.view();
  in.instrumentation_name = instrumentation_name.view();
  in.submodule_name = submodule_name.view();
  in.package_type = package_type;
  if (environment) in.environment = environment->view();
  in.kind = kind;
  in.input_schema = schemas.value()[0];
  in.output_schema = schemas.value()[1];
  in.input_schema_hash = input_schema_hash.view();
  in.output_schema_hash = output_schema_hash.view();
  in.input_value_hash = input_value_hash.view();
  in.output_value_hash = output_value_hash.view();
  in.status_code = status_code;
  in.status_message = status_message.view();
  in.is_pre_app_start = is_pre_app_start;
  in.is_root_span = is_root_span;
  in.timestamp_seconds = timestamp_seconds;
  in.timestamp_nanos = timestamp_nanos;
  in.duration_seconds = duration_seconds;
  in.duration_nanos = duration_nanos;
  in.metadata = meta.value();
  in.input_value = in_value.value();
  in.output_value = out_value.value();
  in.input_value_proto_struct_bytes = in_bytes.value();
  in.output_value_proto_struct_bytes = out_bytes.value();
  core::SpanWriter writer;
  auto size = writer.prepare(in);
  if (!size) return size.error();
  // 7. Written straight into the new bytes object.
  PyRef result =
      checked_result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
  writer.write(PyBytes_AsString(result.get()));
  return result;
}

Outcome build_export_spans_request_bytes_pyobject(Text observable_service_id, Text environment,
                                                  Text sdk_version, Text sdk_instance_id,
                                                  PyObject* spans) {
  if (!PyList_Check(spans)) {
    PyErr_SetString(PyExc_TypeError, "spans must be a list of bytes");
    return ErrorSet{};
  }
  const Py_ssize_t count = PyList_Size(spans);
  if (count < 0) return take_error();
  // Views into the bytes objects: no Python code runs from here to the end of
  // the call, so the list and its items stay as they are.
  std::vector<std::string_view> views;
  views.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(spans, i);
    if (item == nullptr) return take_error();
    if (!PyBytes_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "each span must be bytes");
      return ErrorSet{};
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(item, &data, &size) < 0) return take_error();
    views.emplace_back(data, static_cast<std::size_t>(size));
  }
  // The request is written straight into the new bytes object.
  core::ExportSpansRequestWriter writer;
  auto size = writer.prepare(observable_service_id.view(), environment.view(), sdk_version.view(),
                             sdk_instance_id.view(), views);
  if (!size) return size.error();
  PyRef result = checked_result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
  writer.write(PyBytes_AsString(result.get()));
  return result;
}

}  // namespace vessa::bindings
