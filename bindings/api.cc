// PyInit_vessa_core and the function table, nothing else.
#include <array>
#include <atomic>
#include <string>

#include "bindings/error.h"
#include "bindings/frame.h"
#include "bindings/functions.h"
#include "bindings/python.h"

namespace vessa::bindings {
namespace {

// One parameter list shared by the five functions that take a single JSON text; each Signature
// pairs the Python-visible function name with its ordered parameter names, which bind_arguments
// matches against positional and keyword arguments.
constexpr std::string_view payload_json_params[] = {"payload_json"};

constexpr Signature normalize_json_sig{"normalize_json", payload_json_params};
constexpr Signature deterministic_hash_sig{"deterministic_hash", payload_json_params};
constexpr Signature normalize_and_hash_sig{"normalize_and_hash", payload_json_params};
constexpr Signature struct_bytes_sig{"object_to_protobuf_struct_bytes", payload_json_params};
constexpr Signature struct_field_count_sig{"object_to_protobuf_struct_field_count",
                                           payload_json_params};

constexpr std::string_view process_export_payload_params[] = {"payload_json", "schema_merges_json"};
constexpr Signature process_export_payload_sig{"process_export_payload",
                                               process_export_payload_params};

constexpr std::string_view process_export_payload_pyobject_params[] = {"payload", "schema_merges"};
constexpr Signature process_export_payload_pyobject_sig{"process_export_payload_pyobject",
                                                        process_export_payload_pyobject_params};

// The order here is the positional order of the Python call: the i-th positional argument fills
// the i-th name, and a missing-argument TypeError lists absent names in this order.
constexpr std::string_view build_span_params[] = {
    "trace_id",
    "span_id",
    "parent_span_id",
    "name",
    "package_name",
    "instrumentation_name",
    "submodule_name",
    "package_type",
    "environment",
    "kind",
    "input_schema",
    "output_schema",
    "input_schema_hash",
    "output_schema_hash",
    "input_value_hash",
    "output_value_hash",
    "status_code",
    "status_message",
    "is_pre_app_start",
    "is_root_span",
    "timestamp_seconds",
    "timestamp_nanos",
    "duration_seconds",
    "duration_nanos",
    "metadata",
    "input_value",
    "output_value",
    "input_value_proto_struct_bytes",
    "output_value_proto_struct_bytes",
};
constexpr Signature build_span_sig{"build_span_proto_bytes_pyobject", build_span_params};

constexpr std::string_view build_export_params[] = {
    "observable_service_id", "environment", "sdk_version", "sdk_instance_id", "spans"};
constexpr Signature build_export_sig{"build_export_spans_request_bytes_pyobject",
                                     build_export_params};

// `sig` refers to one of the constexpr signatures above, which have static storage, so the
// reference never dangles; `call` is the entry wrapper instantiated for that signature and its
// body.
struct FunctionEntry {
  const Signature& sig;
  PyCFunctionWithKeywords call;
};

// Registration order; it is also the order of __all__.
const FunctionEntry function_table[] = {
    {normalize_json_sig, &entry<normalize_json_sig, &normalize_json>},
    {deterministic_hash_sig, &entry<deterministic_hash_sig, &deterministic_hash>},
    {normalize_and_hash_sig, &entry<normalize_and_hash_sig, &normalize_and_hash>},
    {struct_bytes_sig, &entry<struct_bytes_sig, &object_to_protobuf_struct_bytes>},
    {struct_field_count_sig, &entry<struct_field_count_sig, &object_to_protobuf_struct_field_count>},
    {process_export_payload_sig, &entry<process_export_payload_sig, &process_export_payload>},
    {process_export_payload_pyobject_sig,
     &entry<process_export_payload_pyobject_sig, &process_export_payload_pyobject>},
    {build_span_sig, &entry<build_span_sig, &build_span_proto_bytes_pyobject>},
    {build_export_sig, &entry<build_export_sig, &build_export_spans_request_bytes_pyobject>},
};
// Sizes the three parallel arrays below: index i of names, docs and method_defs always describes
// function_table[i].
constexpr std::size_t function_count = std::size(function_table);

// Function records live for the process: the interpreter keeps pointers to them.
std::array<std::string, function_count> names;
std::array<std::string, function_count> docs;
// Each record points into names[i] and docs[i] through c_str(), so those strings must not be
// reassigned once fill_method_defs has run.
std::array<PyMethodDef, function_count> method_defs;

// With m_size 0 and no slots the module keeps no per-module state; its state lives in this file's
// statics, and init_module admits one interpreter only.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vessa_core",  // m_name
    "",            // m_doc: an empty string, not None
    0,             // m_size
    nullptr,       // m_methods: functions are added once the module exists
    nullptr,       // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

// -1 means no interpreter has imported the module yet; the first init_module stores its
// interpreter ID here and later imports compare against it, the compare-exchange making the claim
// a single step.
std::atomic<std::int64_t> recorded_interpreter{-1};
// A strong reference held for the process, so a repeated import in the same interpreter returns
// this same object instead of building a new module.
PyObject* cached_module = nullptr;

// "name(a, b)\n--\n\n": the interpreter reads it as the text signature.
std::string text_signature_doc(const Signature& sig) {
  // For process_export_payload this yields "process_export_payload(payload_json,
  // schema_merges_json)\n--\n\n", leaving the rest of the docstring empty.
  std::string doc(sig.name);
  doc += '(';
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (i > 0) doc += ", ";
    doc += sig.params[i];
  }
  doc += ")\n--\n\n";
  return doc;
}

void fill_method_defs() {
  // ml_name of the first record is null only before the first fill, so the records are filled
  // once; create_module runs again after a failed import, and refilling would reassign strings
  // that earlier records still point at.
  if (method_defs[0].ml_name != nullptr) return;
  for (std::size_t i = 0; i < function_count; ++i) {
    names[i] = std::string(function_table[i].sig.name);
    docs[i] = text_signature_doc(function_table[i].sig);
    method_defs[i].ml_name = names[i].c_str();
    // The interpreter calls it with the keyword dict because of METH_KEYWORDS.
    method_defs[i].ml_meth = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(function_table[i].call));
    // Positional arguments arrive as a tuple and keywords as a dict or null, matching the (self,
    // args, kwargs) shape of PyCFunctionWithKeywords.
    method_defs[i].ml_flags = METH_VARARGS | METH_KEYWORDS;
    method_defs[i].ml_doc = docs[i].c_str();
  }
}

// Steps 4 and 5 of initialisation: the module object with every function added.
PyResult<PyRef> create_module() {
  // m_methods is null, so the module starts without functions; they are added one by one below.
  PyRef module = PyRef::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
  if (!module) return take_error();
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module.get()));
  if (!module_name) return take_error();
  fill_method_defs();
  for (std::size_t i = 0; i < function_count; ++i) {
    // The module is bound as each function's self, module_name becomes its __module__, and the
    // null last argument means no defining class.
    PyRef function =
        PyRef::steal(PyCMethod_New(&method_defs[i], module.get(), module_name.get(), nullptr));
    if (!function) return take_error();
    // The name is read back from the function object and checked to be str before it is appended
    // to __all__ and used as the attribute name.
    PyRef name = PyRef::steal(PyObject_GetAttr(function.get(), interned("__name__")));
    if (!name) return take_error();
    if (!PyUnicode_Check(name.get())) return cast_error(name.get(), "str");
    // On the first pass __all__ is absent, so AttributeError is cleared and an empty list is set;
    // any other lookup error ends creation. Later passes append to that list, giving __all__ in
    // table order.
    PyRef all = PyRef::steal(PyObject_GetAttr(module.get(), interned("__all__")));
    if (!all) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return take_error();
      PyErr_Clear();
      all = checked_result(PyList_New(0));
      if (PyObject_SetAttr(module.get(), interned("__all__"), all.get()) < 0) return take_error();
    }
    if (!PyList_Check(all.get())) return cast_error(all.get(), "list");
    if (PyList_Append(all.get(), name.get()) < 0) return take_error();
    if (PyObject_SetAttr(module.get(), name.get(), function.get()) < 0) return take_error();
  }
  // VESSA_VERSION comes from the build, which reads it from pyproject.toml.
  PyRef version = PyRef::steal(PyUnicode_FromString(VESSA_VERSION));
  if (!version) return take_error();
  // Any failure up to here returns the error, and PyRef releases the partly built module.
  if (PyObject_SetAttr(module.get(), interned("__version__"), version.get()) < 0) return take_error();
  return module;
}

PyObject* init_module() {
  // The ID is -1 only on failure, with an exception set that take_error keeps as the import's
  // error.
  PyInterpreterState* state = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(state);
  if (id == -1) {
    take_error();
    return nullptr;
  }
  std::int64_t expected = -1;
  // The exchange succeeds only for the first import; on failure `expected` receives the recorded
  // ID. Example: recorded 0, an import from interpreter 1 sees expected 0, 0 != 1, so ImportError;
  // an import from interpreter 0 passes.
  if (!recorded_interpreter.compare_exchange_strong(expected, id, std::memory_order_acq_rel) &&
      expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "vessa_core does not support sub-interpreters: it can be imported by one "
                    "interpreter per process only");
    return nullptr;
  }
  // The import must return a reference the caller owns, so the cached module is returned with a
  // new one.
  if (cached_module != nullptr) return PyRef::borrow(cached_module).release();
  auto module = create_module();
  if (!module) return nullptr;  // the cache stays empty; a later import tries again
  // One reference stays in the cache, the other goes to the caller; both are the same module.
  cached_module = PyRef::borrow(module.value().get()).release();
  return std::move(module).value().release();
}

}  // namespace
}  // namespace vessa::bindings

// fault_boundary turns any C++ exception thrown during initialisation into a Python exception, so
// none crosses into the interpreter's C code.
PyMODINIT_FUNC PyInit_vessa_core() {
  return vessa::bindings::fault_boundary([] { return vessa::bindings::init_module(); });
}
