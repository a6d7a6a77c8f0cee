#include "bindings/error.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

namespace vessa::bindings {
namespace {

constexpr const char* unknown_type_name = "<failed to extract type name>";
constexpr const char* fault_without_message = "the native code of vessa_core faulted";

constexpr const char* fault_doc =
    "\n"
    "Raised when native code of vessa_core, called from Python, fails in a way it\n"
    "cannot report as an ordinary error.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it typically propagates all the way up the stack and ends the interpreter.";

// All module state is touched only with the interpreter lock held, and none of
// the initialisations below releases it, so plain statics are race-free.
PyObject* fault_type = nullptr;
Py_tss_t* exceptions_ready = nullptr;  // per thread: non-null once prepared

[[noreturn]] void abort_with(const char* what) noexcept {
  std::fprintf(stderr,
               "vessa_core: an uncaught fault reached the boundary to the interpreter (%s); "
               "aborting\n",
               what);
  std::fflush(stderr);
  std::abort();
}

// The message of a fault that came back through Python code. Whatever str()
// raises here is dropped, whatever its type: the fault raised next is a
// BaseException too, and only one exception can leave the call.
std::string str_of(PyObject* obj) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return fault_without_message;
  }
  PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(s.get()));
  if (!utf8) {
    PyErr_Clear();
    return fault_without_message;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &size) < 0) {
    PyErr_Clear();
    return fault_without_message;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The C++ runtime keeps its exception state (__cxa_get_globals) in
// thread-local storage of the dynamically loaded libstdc++, which glibc
// allocates with malloc on the thread's first access: the first throw. When
// that first throw is the std::bad_alloc of an exhausted heap, the allocation
// fails too and glibc ends the process ("cannot allocate memory for
// thread-local data: ABORT"). So the first call on each thread touches that
// storage before it does anything else, right after freeing a 4 KiB block it
// could get: the small allocation glibc then makes reuses that block. If even
// the 4 KiB cannot be had, the call ends with MemoryError and throws nothing.
// Whether a thread is prepared is kept in the interpreter's thread-specific
// storage, whose lookup allocates nothing.
bool prepare_thread_for_exceptions() noexcept {
  if (exceptions_ready == nullptr) {
    Py_tss_t* key = PyThread_tss_alloc();
    if (key == nullptr) return false;
    if (PyThread_tss_create(key) != 0) {
      PyThread_tss_free(key);
      return false;
    }
    exceptions_ready = key;
  }
  if (PyThread_tss_get(exceptions_ready) != nullptr) return true;
  void* room = std::malloc(4096);
  if (room == nullptr) return false;
  std::free(room);
  // Declared const, so the result is kept where the compiler cannot drop the call.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  (void)globals;
  static char ready = 1;
  // A failure leaves the thread unmarked: its next call prepares it again.
  (void)PyThread_tss_set(exceptions_ready, &ready);
  return true;
}

PyObject* interned(const char* name) {
  // A handful of names, each made once; the table is keyed by the literal's address.
  struct Entry {
    const char* key;
    PyObject* value;
  };
  static Entry entries[16] = {};
  for (auto& e : entries) {
    if (e.key == name) return e.value;
    if (e.key == nullptr) {
      PyObject* s = PyUnicode_FromString(name);
      if (s == nullptr) throw PendingPythonError{};
      PyUnicode_InternInPlace(&s);
      e = {name, s};
      return s;
    }
  }
  VESSA_CHECK(false, "interned name table is full");
  return nullptr;
}

PyObject* fault_exception_type() {
  if (fault_type == nullptr) {
    fault_type = PyErr_NewExceptionWithDoc("native_runtime.FaultException", fault_doc,
                                           PyExc_BaseException, nullptr);
    if (fault_type == nullptr) abort_with("cannot create native_runtime.FaultException");
  }
  return fault_type;
}

PyRef type_qualname(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef name = PyRef::steal(PyObject_GetAttr(type, interned("__qualname__")));
  if (name && PyUnicode_Check(name.get())) return name;
  if (!name && !drop_error()) return PyRef();
  return checked_result(PyUnicode_FromString(unknown_type_name));
}

ErrorSet cast_error(PyObject* obj, const char* target) {
  PyRef name = type_qualname(obj);
  if (!name) return {};
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), target);
  return {};
}

ErrorSet map_core_err(const core::CoreError& error) {
  std::string text = error.to_string();
  PyRef message = checked_result(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(PyExc_ValueError, message.get());
  return {};
}

FetchedError fetch_normalized_error() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(tb)};
}

void rethrow_pending_fault() {
  if (fault_type == nullptr || PyErr_Occurred() != fault_type) return;
  FetchedError fetched = fetch_normalized_error();
  std::string message = fetched.value ? str_of(fetched.value.get()) : fault_without_message;
  std::fprintf(stderr,
               "vessa_core: a native fault came back through Python code called by the module;\n"
               "raising it again. Its traceback:\n");
  PyErr_Restore(fetched.type.release(), fetched.value.release(), fetched.traceback.release());
  PyErr_PrintEx(0);
  throw ReraisedFault(std::move(message));
}

ErrorSet take_error() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return {};
  }
  rethrow_pending_fault();
  return {};
}

bool pending_error_is_ordinary() {
  return PyErr_Occurred() == nullptr || (PyErr_ExceptionMatches(PyExc_Exception) &&
                                         !PyErr_ExceptionMatches(PyExc_MemoryError));
}

bool drop_error() {
  rethrow_pending_fault();
  if (!pending_error_is_ordinary()) return false;
  PyErr_Clear();
  return true;
}

void error_detail::result_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PendingPythonError{};
  PyErr_Print();
  throw core::InternalFault("Python API call failed");
}

PyObject* raise_fault(const std::string& message) noexcept {
  try {
    PyObject* type = fault_exception_type();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
        message.empty() ? fault_without_message : message.data(),
        message.empty() ? static_cast<Py_ssize_t>(std::char_traits<char>::length(fault_without_message))
                        : static_cast<Py_ssize_t>(message.size()),
        "replace"));
    if (!text) abort_with("cannot build the fault message");
    PyErr_SetObject(type, text.get());
  } catch (...) {
    abort_with("a fault escaped while raising a fault");
  }
  return nullptr;
}

}  // namespace vessa::bindings
