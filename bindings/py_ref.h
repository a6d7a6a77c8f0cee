// The one owner of PyObject* references in the binding layer.
#pragma once

#include <utility>

#include "bindings/python.h"

namespace vessa::bindings {

/// Owns one strong reference, or none. Move-only: a copy would hide an INCREF,
/// so write PyRef::borrow(p.get()) when you mean one.
class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }  // adopts a new ref
  static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    // Release the old object last: its __del__ may run and must see *this settled.
    PyRef old(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(ptr_); }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

 private:
  explicit PyRef(PyObject* p) noexcept : ptr_(p) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace vessa::bindings
