#include "bindings/unicode.h"

#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#define VESSA_HAVE_DLSYM 1
#endif

namespace vessa::bindings {
namespace {

using AsUtf8AndSize = const char* (*)(PyObject*, Py_ssize_t*);

// The interpreter's (major, minor) from the text Py_GetVersion returns, e.g. "3.11.7 (main...".
bool interpreter_at_least_3_10() {
  const char* v = Py_GetVersion();
  int major = 0;
  int minor = 0;
  while (*v >= '0' && *v <= '9') major = major * 10 + (*v++ - '0');
  if (*v++ != '.') return false;
  while (*v >= '0' && *v <= '9') minor = minor * 10 + (*v++ - '0');
  return major > 3 || (major == 3 && minor >= 10);
}

// PyUnicode_AsUTF8AndSize joined the limited API in 3.10, so the 3.9 headers we
// build against do not declare it; on 3.10 and later it is looked up once in the
// running interpreter. Null where it cannot be: strings then take the 3.9 road.
AsUtf8AndSize resolve_as_utf8_and_size() {
#if defined(VESSA_HAVE_DLSYM)
  if (!interpreter_at_least_3_10()) return nullptr;
  return reinterpret_cast<AsUtf8AndSize>(dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize"));
#else
  return nullptr;
#endif
}

AsUtf8AndSize as_utf8_and_size() {
  static const AsUtf8AndSize fn = resolve_as_utf8_and_size();
  return fn;
}

}  // namespace

bool str_utf8(PyObject* s, std::string_view& out, PyRef& owner) {
  if (AsUtf8AndSize fn = as_utf8_and_size()) {
    Py_ssize_t size = 0;
    const char* data = fn(s, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  owner = PyRef::steal(PyUnicode_AsUTF8String(s));
  if (!owner) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(owner.get(), &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace vessa::bindings
