// Failures of the binding layer: pending Python exceptions, core errors and faults.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "core/error.h"

namespace vessa::bindings {

/// "One Python exception is set": the error half of every binding Result.
struct ErrorSet {};

template <typename T>
using PyResult = core::Result<T, ErrorSet>;

/// A fault of ours that came back through Python code we called (an __index__
/// that called into the module and faulted). Already reported once, so the
/// boundary raises it again without a second report.
class ReraisedFault : public std::exception {
 public:
  explicit ReraisedFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// Thrown where an exception is already pending and no value path leads back to
/// the boundary (MemoryError while building a result object).
struct PendingPythonError {};

/// An interned attribute name, made once per process on first use.
PyObject* interned(const char* name);

/// `native_runtime.FaultException`, a BaseException subclass, created on first use.
PyObject* fault_exception_type();

/// The `__qualname__` of `obj`'s type, or "<failed to extract type name>";
/// empty, with the exception left set, when reading it raised one that
/// drop_error() must not drop.
PyRef type_qualname(PyObject* obj);

/// Sets TypeError "'{type}' object cannot be cast as '{target}'" (or leaves
/// set what type_qualname could not drop).
ErrorSet cast_error(PyObject* obj, const char* target);

/// Sets the ValueError whose message is the text form of `error`.
ErrorSet map_core_err(const core::CoreError& error);

/// After an interpreter call signalled failure: keeps the pending exception as
/// the call's error (SystemError when none is pending). A pending fault of ours
/// is reported and thrown again as ReraisedFault.
ErrorSet take_error();

/// False when the pending exception is one that must reach the caller
/// unchanged: not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit,
/// ...), or a MemoryError. True for an ordinary failure, or none pending.
bool pending_error_is_ordinary();

/// After a failed type test or lookup whose error we recover from: drops the
/// pending exception when it derives from Exception and is not MemoryError,
/// and returns true. Anything else (KeyboardInterrupt, SystemExit,
/// GeneratorExit, MemoryError: the user's signal or an exhausted heap) stays
/// set, unchanged, for the caller to raise, and false is returned. A fault of
/// ours is never dropped but thrown again as ReraisedFault.
[[nodiscard]] bool drop_error();

/// Throws ReraisedFault when the pending exception is exactly our fault type.
void rethrow_pending_fault();

/// The pending exception, taken out of the interpreter and normalized: its
/// type, value and traceback, owned.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;
};
FetchedError fetch_normalized_error() noexcept;

/// Adopts a new result object (str, bytes, int, tuple, ...). A failure to make
/// one is a fault "Python API call failed"; running out of memory stays
/// MemoryError. Inline: result builders call it for every object they make.
inline PyRef checked_result(PyObject* p);

namespace error_detail {
// The failure of `checked_result`, out of line: throws.
[[noreturn]] void result_failed();
}  // namespace error_detail

inline PyRef checked_result(PyObject* p) {
  if (p == nullptr) [[unlikely]] error_detail::result_failed();
  return PyRef::steal(p);
}

/// Sets our fault exception with `message` and returns nullptr.
PyObject* raise_fault(const std::string& message) noexcept;

/// Makes sure that a C++ exception can be thrown on the calling thread even
/// when the heap is exhausted; false (nothing set) when the heap is exhausted
/// already and the call must end with MemoryError before it throws anything.
bool prepare_thread_for_exceptions() noexcept;

/// Runs `body` (returning a new reference or nullptr with an exception set)
/// and turns whatever it throws into the matching Python exception.
template <typename F>
PyObject* fault_boundary(F&& body) noexcept {
  if (!prepare_thread_for_exceptions()) return PyErr_NoMemory();
  try {
    return body();
  } catch (const core::InternalFault& f) {
    return raise_fault(f.message());
  } catch (const ReraisedFault& f) {
    return raise_fault(f.message());
  } catch (const PendingPythonError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vessa_core internal fault: uncaught exception: %s\n", e.what());
    return raise_fault(e.what());
  } catch (...) {
    std::fprintf(stderr, "vessa_core internal fault: uncaught non-standard exception\n");
    return raise_fault("");
  }
}

}  // namespace vessa::bindings
