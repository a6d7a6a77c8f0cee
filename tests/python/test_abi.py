"""The one abi3 build: the module's file name and the interpreter calls it links against."""
import shutil
import subprocess

import pytest

import vessa_core

# Interpreter symbols the module may import: each is part of the stable ABI of CPython 3.9.
# Newer headers declare a few calls that 3.9 lacks (PyModule_AddObjectRef, Py_NewRef,
# PyObject_CallNoArgs, PyUnicode_AsUTF8AndSize, ...), so a new import must be checked
# against 3.9 before it is added here.
STABLE_ABI_39 = set("""
PyBool_Type PyBytes_AsString PyBytes_AsStringAndSize PyBytes_FromStringAndSize PyBytes_Size
PyBytes_Type PyCMethod_New PyDict_Copy PyDict_GetItemWithError PyDict_New PyDict_Next PyDict_SetItem
PyDict_Size PyDict_Type PyErr_Clear PyErr_ExceptionMatches PyErr_Fetch PyErr_Format
PyErr_NewExceptionWithDoc PyErr_NoMemory PyErr_NormalizeException PyErr_Occurred PyErr_Print
PyErr_PrintEx PyErr_Restore PyErr_SetObject PyErr_SetString PyExc_AttributeError
PyExc_BaseException PyExc_ImportError PyExc_MemoryError PyExc_OverflowError
PyExc_RecursionError PyExc_SystemError PyExc_TypeError PyExc_ValueError PyException_GetCause
PyException_SetCause PyExc_Exception PyFloat_AsDouble PyFloat_FromDouble PyFloat_Type PyImport_ImportModule
PyInterpreterState_Get PyInterpreterState_GetID PyList_Append PyList_GetItem PyList_New
PyList_SetItem PyList_Size PyList_Type PyLong_AsDouble PyLong_AsLong PyLong_AsLongLong
PyLong_AsLongLongAndOverflow PyLong_FromLong PyLong_FromLongLong PyLong_FromSsize_t
PyLong_FromUnsignedLongLong PyLong_Type PyModule_Create2 PyModule_GetNameObject PyNumber_Index
PyObject_CallFunctionObjArgs PyObject_CallObject PyObject_GetAttr PyObject_GetAttrString
PyObject_GC_UnTrack PyObject_RichCompareBool PyObject_SetAttr PyObject_Str PySys_GetObject PyThread_tss_alloc
PyThread_tss_create PyThread_tss_free PyThread_tss_get PyThread_tss_set PyTuple_GetItem
PyTuple_New PyTuple_SetItem PyTuple_Size PyTuple_Type PyType_GetFlags PyUnicode_AsUTF8String
PyUnicode_CompareWithASCIIString PyUnicode_DecodeUTF16 PyUnicode_DecodeUTF8 PyUnicode_FromFormat PyUnicode_FromString
PyUnicode_FromStringAndSize PyUnicode_GetLength PyUnicode_InternFromString PyUnicode_InternInPlace PyUnicode_Join PyUnicode_Type
Py_GetVersion _Py_Dealloc _Py_FalseStruct _Py_NoneStruct _Py_TrueStruct
""".split())


def test_one_abi3_module_file():
    assert vessa_core.__file__.endswith(".abi3.so")


def imported_symbols():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--undefined-only", vessa_core.__file__],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def test_imports_only_stable_abi_calls():
    python_symbols = {s for s in imported_symbols() if s.startswith(("Py", "_Py"))}
    assert python_symbols, "the module imports no interpreter symbol at all?"
    assert python_symbols <= STABLE_ABI_39, sorted(python_symbols - STABLE_ABI_39)


def test_no_thread_local_storage_that_takes_memory_at_a_threads_first_call():
    # A loaded module's thread_local is made with malloc at a thread's first touch, and the
    # destructor of one is registered with another malloc: on an exhausted heap either ends
    # the process. What a thread keeps between calls hangs from a thread-specific key.
    imported = {s.split("@")[0] for s in imported_symbols()}
    assert not imported & {"__tls_get_addr", "__cxa_thread_atexit", "__cxa_thread_atexit_impl"}
