// The binding of NumPy's API table: where the table is found beside NumPy 1.26
// or NumPy 2, the checks that the module can use it, and the variables that
// hold it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The variables are defined here, so the headers only declare them.
#define NO_IMPORT_ARRAY
#include "fortranobject.h"

#include "numpy_table.h"

// _npy_f2py_ARRAY_API, the pointer to NumPy's API table, through which the F2PY
// runtime and NumPy's header functions reach NumPy; it is part of the module's
// interface. Beside it, the running NumPy's C-API feature version, which NumPy
// 2's header functions read to know the layout of its descriptors; it is not.
extern "C" {
__attribute__((visibility("default"))) void **PyArray_API;
int PyArray_RUNTIME_VERSION;
}

// The ABI of NumPy 1.26 and that of NumPy 2, each fixed within its
// generation, and the oldest C-API feature version that the module can use,
// the one its headers target.
constexpr unsigned numpy1_abi = 0x1000009, numpy2_abi = 0x2000000;
constexpr unsigned oldest_feature_version = 13;
static_assert(NPY_FEATURE_VERSION == oldest_feature_version);

// NumPy 2 keeps its table in numpy._core._multiarray_umath, which it loads as
// it starts; NumPy 1.26 keeps its own in numpy.core._multiarray_umath, which
// beside NumPy 2 is a compatibility module that refuses to hand out a table.
// So the table is NumPy 2's wherever NumPy 2 is loaded, and importing NumPy
// 1.26's module first loads whichever NumPy is installed. A NumPy 2 that is
// already loaded is found without an import, and one without numpy.core, which
// it means to drop, is imported by its own name, as NumPy's own binding does.
static PyObject *numpy2_module()
{
    PyObject *name = PyUnicode_FromString("numpy._core._multiarray_umath");
    if (name == NULL)
        return NULL;
    PyObject *numpy = PyImport_GetModule(name);
    Py_DECREF(name);
    return numpy;
}

static PyObject *numpy_table_module()
{
    PyObject *numpy = numpy2_module();
    if (numpy != NULL || PyErr_Occurred())
        return numpy;
    numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
    if (numpy == NULL) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
            return NULL;
        PyErr_Clear();
        return PyImport_ImportModule("numpy._core._multiarray_umath");
    }
    PyObject *numpy2 = numpy2_module();
    if (numpy2 == NULL && !PyErr_Occurred())
        return numpy;
    Py_DECREF(numpy);
    return numpy2;
}

int bind_numpy_table()
{
    PyObject *numpy = numpy_table_module();
    if (numpy == NULL)
        return -1;
    PyObject *c_api = PyObject_GetAttrString(numpy, "_ARRAY_API");
    Py_DECREF(numpy);
    if (c_api == NULL)
        return -1;
    if (!PyCapsule_CheckExact(c_api)) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        Py_DECREF(c_api);
        return -1;
    }
    PyArray_API = static_cast<void **>(PyCapsule_GetPointer(c_api, NULL));
    Py_DECREF(c_api);
    if (PyArray_API == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }

    // The message names the ABI of the generation that the table's own
    // version belongs to: a NumPy 3's is measured against NumPy 2's.
    const unsigned abi = PyArray_GetNDArrayCVersion();
    const unsigned built_for = abi < numpy2_abi ? numpy1_abi : numpy2_abi;
    if (abi != built_for) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     static_cast<int>(built_for), static_cast<int>(abi));
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (PyArray_RUNTIME_VERSION < static_cast<int>(oldest_feature_version)) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is "
                     "0x%x . Check the section C-API incompatibility at the Troubleshooting "
                     "ImportError section at "
                     "https://numpy.org/devdocs/user/troubleshooting-importerror.html"
                     "#c-api-incompatibility for indications on how to solve this problem .",
                     static_cast<int>(oldest_feature_version), PyArray_RUNTIME_VERSION);
        return -1;
    }
    const int endianness = PyArray_GetEndianness();
    if (endianness == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    if (endianness != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as little endian, but "
                                            "detected different endianness at runtime");
        return -1;
    }
    return 0;
}
