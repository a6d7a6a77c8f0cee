/*
 * Binds the arguments of a Python call to a fixed parameter list, converts them to native values,
 * and turns native results back into Python objects. bind_arguments fills one slot per parameter
 * from the positional tuple and the keyword dict, raising TypeErrors in the interpreter's style;
 * the convert_* helpers then read single slots, and prefix_argument_error rewrites a TypeError so
 * that it names the argument at fault. Outcome::finish ends a call: a value becomes the returned
 * object, a core error a ValueError, and an error already set is passed on. The to_py_* helpers
 * wrap results through checked_result, which throws instead of returning null.
 */
#include "bindings/frame.h"

#include <cstring>
#include <string>

#include "bindings/unicode.h"

namespace vessa::bindings {
namespace {

// Bounds of std::int32_t held as int64 for the range check in convert_int32.
constexpr std::int64_t int32_min = -2147483648LL;
constexpr std::int64_t int32_max = 2147483647LL;

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Size 2 is tested first, so a pair never gets the comma before "and"; a single name gets no
    // separator.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

ErrorSet unexpected_keyword(const Signature& sig, PyObject* key) {
  // str() of the key, whatever its type, goes into the message; if str() itself raises, that
  // exception becomes the error instead.
  PyRef shown = PyRef::steal(PyObject_Str(key));
  if (!shown) return take_error();
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name.data(),
               shown.get());
  return {};
}

}  // namespace

PyObject* Outcome::finish() && {
  switch (state_.index()) {
    // Index 0 holds the owned result, released as a new reference; index 1 a core error; any other
    // index means the body reported ErrorSet.
    case 0:
      return std::get<0>(state_).release();
    case 1:
      map_core_err(std::get<1>(state_));
      return nullptr;
    default:
      // A body that reported an error without setting one gets SystemError from take_error, so
      // null never leaves without an exception.
      if (PyErr_Occurred() == nullptr) take_error();
      return nullptr;
  }
}

PyResult<Text> convert_text(PyObject* arg) {
  // Plain str passes the exact check first; subclasses of str are accepted by the second.
  if (!PyUnicode_CheckExact(arg) && !PyUnicode_Check(arg)) return cast_error(arg, "str");
  // One encoding by the interpreter and no copy of ours: the body reads the
  // UTF-8 where the interpreter keeps it (see str_utf8).
  PyRef owner;
  std::string_view view;
  if (!str_utf8(arg, view, owner)) return take_error();  // a lone surrogate's UnicodeEncodeError
  // As many characters as bytes: all ASCII.
  return Text(std::move(owner), view, PyUnicode_GetLength(arg) == static_cast<Py_ssize_t>(view.size()));
}

PyResult<std::optional<Text>> convert_optional_text(PyObject* arg) {
  // None maps to an empty optional; anything else must be str, and its TypeError passes through
  // unchanged.
  if (arg == Py_None) return std::optional<Text>();
  auto text = convert_text(arg);
  if (!text) return ErrorSet{};
  return std::optional<Text>(std::move(text).value());
}

PyResult<std::int64_t> convert_int64(PyObject* arg) {
  // PyNumber_Index accepts int and objects with __index__ but raises TypeError for float, so 1.0
  // is rejected.
  PyRef index = PyRef::steal(PyNumber_Index(arg));
  if (!index) return take_error();
  long long v = PyLong_AsLongLong(index.get());
  // -1 is also a valid value, so only -1 with an exception pending counts as failure, such as
  // OverflowError outside the int64 range.
  if (v == -1 && PyErr_Occurred() != nullptr) return take_error();
  return static_cast<std::int64_t>(v);
}

PyResult<std::int32_t> convert_int32(PyObject* arg) {
  auto v = convert_int64(arg);
  if (!v) return ErrorSet{};
  // Example: 2**31 fits int64 as 2147483648, above int32_max, so OverflowError is set here.
  if (v.value() < int32_min || v.value() > int32_max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return ErrorSet{};
  }
  return static_cast<std::int32_t>(v.value());
}

PyResult<bool> convert_bool(PyObject* arg) {
  // True and False are singletons, so identity covers plain bools; an int 1 or 0 gets the cast
  // error below.
  if (arg == Py_True) return true;
  if (arg == Py_False) return false;
  // A numpy boolean: type.__module__ == "numpy" and type.__name__ in ("bool_", "bool").
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(arg));
  PyRef module = PyRef::steal(PyObject_GetAttr(type, interned("__module__")));
  // An ordinary lookup failure is dropped and treated as not numpy; only an exception drop_error
  // keeps ends the call.
  if (!module && !drop_error()) return ErrorSet{};
  bool is_numpy_bool = false;
  if (module && PyUnicode_Check(module.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
    PyRef name = PyRef::steal(PyObject_GetAttr(type, interned("__name__")));
    if (!name && !drop_error()) return ErrorSet{};
    is_numpy_bool = name && PyUnicode_Check(name.get()) &&
                    (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                     PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
  }
  if (!is_numpy_bool) return cast_error(arg, "bool");
  // __bool__ is read from the type and called with arg as its first argument; only a True or False
  // result is accepted.
  PyRef method = PyRef::steal(PyObject_GetAttr(type, interned("__bool__")));
  if (!method) {
    if (!drop_error()) return ErrorSet{};
    PyRef shown = PyRef::steal(PyObject_Str(type));
    if (!shown) return take_error();
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 shown.get());
    return ErrorSet{};
  }
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
  if (!result) return take_error();
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  return cast_error(result.get(), "bool");
}

// Precondition: slots has sig.params.size() entries, all null on entry, since a non-null slot
// counts as already bound; names[i] is the str object for sig.params[i]. Slots receive borrowed
// references from args and kwargs.
bool bind_arguments(const Signature& sig, PyObject* const* names, PyObject* args, PyObject* kwargs,
                    PyObject** slots) {
  // Names are string literals, so .data() is NUL-terminated for the C API.
  const char* name = sig.name.data();
  const std::size_t p = sig.params.size();
  const Py_ssize_t n_signed = PyTuple_Size(args);
  if (n_signed < 0) {
    take_error();
    return false;
  }
  const auto n = static_cast<std::size_t>(n_signed);
  // Example: with two parameters and three positional arguments the message reads "takes 2
  // positional arguments but 3 were given".
  if (n > p) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", name, p,
                 n, n == 1 ? "was" : "were");
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    std::size_t after = 0;  // where the last keyword matched, plus one
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // The names are distinct objects, so at most one is the key: the search
      // starts after the last match (callers mostly pass keywords in parameter
      // order) and goes round once.
      std::size_t match = p;
      for (std::size_t k = 0; k < p; ++k) {
        // The index wraps past the end: with p 3 and after 2, k 0, 1, 2 gives i 2, 0, 1.
        const std::size_t i = after + k < p ? after + k : after + k - p;
        if (names[i] == key) {
          match = i;
          break;
        }
      }
      // Text comparison covers a key equal in text to a parameter name but not the same object as
      // names[i].
      if (match == p && PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < p; ++i) {
          // Parameter names are ASCII, so this is an exact byte comparison of the
          // key's UTF-8; a key that has no UTF-8 form matches nothing. The
          // comparison raises nothing.
          if (PyUnicode_CompareWithASCIIString(key, sig.params[i].data()) == 0) {
            match = i;
            break;
          }
        }
      }
      if (match == p) {
        unexpected_keyword(sig, key);
        return false;
      }
      // Example: payload_json passed positionally and again as a keyword finds its slot filled, so
      // "multiple values".
      if (slots[match] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name,
                     sig.params[match].data());
        return false;
      }
      slots[match] = value;
      after = match + 1;
    }
  }

  std::vector<std::string_view> missing;
  // Slots before n were all filled positionally, so the scan for missing names starts at n.
  for (std::size_t i = n; i < p; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) {
    std::string listed = quoted_name_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", name,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", listed.c_str());
    return false;
  }
  return true;
}

ErrorSet prefix_argument_error(std::string_view name) {
  rethrow_pending_fault();
  // PyErr_Occurred returns the pending type and it is compared by identity, so only exactly
  // TypeError is rewritten; its subclasses pass unchanged.
  if (PyErr_Occurred() != PyExc_TypeError) return {};  // other types pass unchanged
  const FetchedError fetched = fetch_normalized_error();
  const PyRef& first = fetched.value;
  PyRef text = PyRef::steal(PyObject_Str(first.get()));
  if (!text) return take_error();
  // Example: "expected str" for parameter payload_json becomes "argument 'payload_json': expected
  // str"; name must be NUL-terminated for %s.
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name.data(), text.get()));
  if (!message) return take_error();
  PyRef replacement =
      PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return take_error();
  // PyException_SetCause steals its argument; GetCause returns a new reference.
  PyObject* cause = PyException_GetCause(first.get());
  PyException_SetCause(replacement.get(), cause);
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  return {};
}

PyRef to_py_str(std::string_view utf8) {
  return checked_result(new_str(utf8));
}

PyRef to_py_str(std::string_view utf8, const Text& source) {
  // new_str is told whether the source text held non-ASCII characters.
  return checked_result(new_str(utf8, !source.ascii()));
}

PyRef to_py_bytes(std::string_view data) {
  return checked_result(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

PyRef to_py_uint(std::uint64_t v) {
  return checked_result(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}

}  // namespace vessa::bindings
