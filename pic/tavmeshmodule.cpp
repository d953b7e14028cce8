// The Python module tavmesh. Each kernel is published as a NumPy F2PY
// "fortran" routine object built from a record of the routine table; calling
// it runs the routine's entry point, which matches and converts the Python
// arguments, confirms the extents against the array shapes and calls the
// kernel with the address of every argument.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdint>

// NumPy's API table is bound, and its variables defined, in numpy_table.cpp;
// here the headers only declare them.
#define NO_IMPORT_ARRAY
#include "fortranobject.h"

#include "numpy_table.h"
#include "tavmesh.h"

static PyObject *tavmesh_error;

// The F2PY and NumPy release whose calling conventions the module follows.
#define F2PY_VERSION "1.26.4"

// The doc string that F2PY's conventions give such a module, word for word, "auto-generated"
// included: callers and the tests read it as F2PY writes it, though nothing generates
// this module.
static const char module_doc[] =
    "This module 'tavmesh' is auto-generated with f2py (version:" F2PY_VERSION ").\n"
    "Functions:\n"
    "    deposit_cic(x_min,y_min,dx,dy,x,y,q,rho,nx=shape(rho, 0),ny=shape(rho, 1),"
    "n_particles=shape(x, 0))\n"
    "    ex_interp,ey_interp = interpolate_electric_field(x_min,x_max,y_min,y_max,"
    "x_particles,y_particles,ex_grid,ey_grid,nx=shape(ex_grid, 0),ny=shape(ex_grid, 1),"
    "n_particles=shape(x_particles, 0))\n"
    ".";

/* Scalar converters */

static int32_t narrow_to_int(PyObject *obj)
{
    int overflow;
    const long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (overflow || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return -1;
    }
    return static_cast<int32_t>(value);
}

// What the two converters do differently; the steps they share are in
// scalar_from_pyobj. value reads only what is_direct accepted or what generic
// made, so a double is read straight from its float.
template <typename T> struct Scalar;

template <> struct Scalar<int32_t> {
    static bool is_direct(PyObject *obj) { return PyLong_Check(obj); }
    static PyObject *generic(PyObject *obj) { return PyNumber_Long(obj); }
    static int32_t value(PyObject *obj) { return narrow_to_int(obj); }
    static constexpr int32_t sentinel = -1;
};

template <> struct Scalar<double> {
    static bool is_direct(PyObject *obj) { return PyFloat_Check(obj); }
    static PyObject *generic(PyObject *obj) { return PyNumber_Float(obj); }
    static double value(PyObject *obj) { return PyFloat_AS_DOUBLE(obj); }
    static constexpr double sentinel = -1.0;
};

// Converts obj as int() or float() would, then falls back to the real part of
// a complex or to item 0 of a sequence (never the characters of a str or
// bytes). On failure the pending exception keeps its class and takes errmess;
// the module error stands in when nothing is pending.
template <typename T>
static int scalar_from_pyobj(T *v, PyObject *obj, const char *errmess)
{
    using S = Scalar<T>;
    // A genuine -1 converts; the sentinel only counts with an exception pending.
    if (S::is_direct(obj)) {
        *v = S::value(obj);
        return !(*v == S::sentinel && PyErr_Occurred());
    }
    PyObject *tmp = S::generic(obj);
    if (tmp != NULL) {
        *v = S::value(tmp);
        Py_DECREF(tmp);
        return !(*v == S::sentinel && PyErr_Occurred());
    }

    if (PyComplex_Check(obj)) {
        PyErr_Clear();
        tmp = PyObject_GetAttrString(obj, "real");
    }
    else if (PyBytes_Check(obj) || PyUnicode_Check(obj)) {
        // int() or float() has said why the text does not convert.
    }
    else if (PySequence_Check(obj)) {
        PyErr_Clear();
        tmp = PySequence_GetItem(obj, 0);
    }
    if (tmp != NULL) {
        // A list that holds itself first would recurse without end.
        int converted = 0;
        if (Py_EnterRecursiveCall(" while converting a scalar argument") == 0) {
            converted = scalar_from_pyobj(v, tmp, errmess);
            Py_LeaveRecursiveCall();
        }
        Py_DECREF(tmp);
        if (converted)
            return 1;
    }

    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == NULL)
        PyErr_SetString(tavmesh_error, errmess);
    else
        PyErr_SetString(type, errmess);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return 0;
}

/* Array arguments */

// An array argument through ndarray_from_pyobj. That converter releases
// NumPy's float64 descriptor twice when PyArray_FromAny fails on an input that
// is not an ndarray (a str, a list of strings, a list nested too deep), so such
// inputs are converted here by the same call and reach it in kernel form; it
// then applies its shape rules unchanged. A result that is not obj itself is a
// new reference that the caller releases.
static PyArrayObject *array_from_arg(npy_intp *dims, int rank, int intent, PyObject *obj,
                                     const char *errmess)
{
    PyArrayObject *arr;
    if ((intent & F2PY_INTENT_IN) && !PyArray_Check(obj)) {
        PyObject *converted = PyArray_FromAny(obj, PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                              NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, NULL);
        if (converted == NULL)
            return NULL;
        arr = ndarray_from_pyobj(NPY_DOUBLE, 1, dims, rank, intent, converted, errmess);
        if (arr == NULL)
            Py_DECREF(converted);
    }
    else {
        arr = ndarray_from_pyobj(NPY_DOUBLE, 1, dims, rank, intent, obj, errmess);
    }
    if (arr == NULL && !PyErr_Occurred())
        PyErr_SetString(tavmesh_error, errmess);
    return arr;
}

static void release_temporary(PyArrayObject *arr, PyObject *obj)
{
    if (arr != NULL && reinterpret_cast<PyObject *>(arr) != obj)
        Py_DECREF(arr);
}

/* Call arguments */

// Both routines take eight arguments and then the optional extents nx, ny and
// n_particles; slot i holds the argument named i-th in the keyword list.
constexpr Py_ssize_t n_required = 8, n_arguments = 11;

// Fills slot with the call's arguments, borrowed as the parser's "O" gives
// them, and None for each extent not given. A call by position alone is taken
// straight from the tuple, as the parser would take it, at a fraction of its
// cost; keywords or a count out of range go through the parser, which gives
// its own messages. As for any call, args is a tuple and kwds NULL or a dict.
static int unpack_arguments(PyObject *args, PyObject *kwds, const char *format,
                            const char *const kwlist[], PyObject *slot[n_arguments])
{
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    slot[8] = slot[9] = slot[10] = Py_None;
    if ((kwds == NULL || PyDict_GET_SIZE(kwds) == 0) && given >= n_required &&
        given <= n_arguments) {
        for (Py_ssize_t i = 0; i < given; ++i)
            slot[i] = PyTuple_GET_ITEM(args, i);
        return 1;
    }
    return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char **>(kwlist), &slot[0],
                                       &slot[1], &slot[2], &slot[3], &slot[4], &slot[5],
                                       &slot[6], &slot[7], &slot[8], &slot[9], &slot[10]);
}

// A scalar argument: its slot and the message of a failed conversion.
struct ScalarArg { int slot; const char *errmess; };

// Converts the scalars in the order of the table, up to the first that fails.
template <int N>
static int convert_scalars(double (&value)[N], PyObject *const slot[], const ScalarArg (&table)[N])
{
    for (int i = 0; i < N; ++i) {
        if (!scalar_from_pyobj(&value[i], slot[table[i].slot], table[i].errmess))
            return 0;
    }
    return 1;
}

// An optional extent: its slot, the message of a failed conversion, and the
// condition and the routine:name label of the message when it is wrong.
struct ExtentArg { int slot; const char *errmess, *condition, *label; };

// Settles nx, ny and n_particles in turn, up to the first that fails, against
// the grid's two extents and the particles' one. Omitted or None, each is its
// array's own extent (its low 32 bits); given, it is converted and must equal
// that extent, so it can only confirm the shape.
static int settle_extents(int32_t value[3], PyObject *const slot[], const npy_intp grid_dims[2],
                          const npy_intp particle_dims[1], const ExtentArg table[3])
{
    const npy_intp extent[3] = {grid_dims[0], grid_dims[1], particle_dims[0]};
    for (int i = 0; i < 3; ++i) {
        PyObject *given = slot[table[i].slot];
        if (given == Py_None)
            value[i] = static_cast<int32_t>(static_cast<uint32_t>(extent[i]));
        else if (!scalar_from_pyobj(&value[i], given, table[i].errmess))
            return 0;
        if (extent[i] != value[i]) {
            PyErr_Format(tavmesh_error, "%s: %s=%d", table[i].condition, table[i].label,
                         value[i]);
            return 0;
        }
    }
    return 1;
}

static double *data_of(PyArrayObject *arr)
{
    return static_cast<double *>(PyArray_DATA(arr));
}

/* deposit_cic */

static char doc_f2py_rout_tavmesh_deposit_cic[] =
    "deposit_cic(x_min,y_min,dx,dy,x,y,q,rho,[nx,ny,n_particles])\n\n"
    "Wrapper for ``deposit_cic``.\n\n"
    "Parameters\n----------\n"
    "x_min : input float\n"
    "y_min : input float\n"
    "dx : input float\n"
    "dy : input float\n"
    "x : input rank-1 array('d') with bounds (n_particles)\n"
    "y : input rank-1 array('d') with bounds (n_particles)\n"
    "q : input float\n"
    "rho : in/output rank-2 array('d') with bounds (nx,ny)\n\n"
    "Other Parameters\n----------------\n"
    "nx : input int, optional\n    Default: shape(rho, 0)\n"
    "ny : input int, optional\n    Default: shape(rho, 1)\n"
    "n_particles : input int, optional\n    Default: shape(x, 0)";

static PyObject *f2py_rout_tavmesh_deposit_cic(PyObject *capi_self, PyObject *capi_args,
                                               PyObject *capi_keywds,
                                               decltype(&deposit_cic_) f2py_func)
{
    static const char *const capi_kwlist[] = {"x_min", "y_min", "dx", "dy", "x", "y", "q", "rho",
                                              "nx", "ny", "n_particles", NULL};
    // q, the 7th argument, is a scalar and converts before any array.
    static const ScalarArg scalars[] = {
        {0, "tavmesh.deposit_cic() 1st argument (x_min) can't be converted to double"},
        {1, "tavmesh.deposit_cic() 2nd argument (y_min) can't be converted to double"},
        {2, "tavmesh.deposit_cic() 3rd argument (dx) can't be converted to double"},
        {3, "tavmesh.deposit_cic() 4th argument (dy) can't be converted to double"},
        {6, "tavmesh.deposit_cic() 7th argument (q) can't be converted to double"},
    };
    static const ExtentArg extents[] = {
        {8, "tavmesh.deposit_cic() 1st keyword (nx) can't be converted to int",
         "(shape(rho, 0) == nx) failed for 1st keyword nx", "deposit_cic:nx"},
        {9, "tavmesh.deposit_cic() 2nd keyword (ny) can't be converted to int",
         "(shape(rho, 1) == ny) failed for 2nd keyword ny", "deposit_cic:ny"},
        {10, "tavmesh.deposit_cic() 3rd keyword (n_particles) can't be converted to int",
         "(shape(x, 0) == n_particles) failed for 3rd keyword n_particles",
         "deposit_cic:n_particles"},
    };
    (void)capi_self;
    PyObject *capi_result = NULL;
    PyObject *arg[n_arguments];
    double scalar[5]; // x_min, y_min, dx, dy, q
    int32_t extent[3]; // nx, ny, n_particles
    npy_intp x_Dims[1] = {-1}, y_Dims[1] = {-1}, rho_Dims[2] = {-1, -1};
    PyArrayObject *capi_x_as_array, *capi_y_as_array = NULL, *capi_rho_as_array;

    if (!unpack_arguments(capi_args, capi_keywds, "OOOOOOOO|OOO:tavmesh.deposit_cic",
                          capi_kwlist, arg) ||
        !convert_scalars(scalar, arg, scalars))
        return NULL;

    capi_x_as_array = array_from_arg(
        x_Dims, 1, F2PY_INTENT_IN, arg[4],
        "tavmesh.tavmesh.deposit_cic: failed to create array from the 5th argument `x`");
    if (capi_x_as_array == NULL)
        return NULL;

    // rho is never copied: the kernel adds into the caller's own memory.
    capi_rho_as_array = array_from_arg(
        rho_Dims, 2, F2PY_INTENT_INOUT, arg[7],
        "tavmesh.tavmesh.deposit_cic: failed to create array from the 8th argument `rho`");
    if (capi_rho_as_array == NULL || !settle_extents(extent, arg, rho_Dims, x_Dims, extents))
        goto release;

    y_Dims[0] = extent[2];
    capi_y_as_array = array_from_arg(
        y_Dims, 1, F2PY_INTENT_IN, arg[5],
        "tavmesh.tavmesh.deposit_cic: failed to create array from the 6th argument `y`");
    if (capi_y_as_array == NULL)
        goto release;

    (*f2py_func)(&extent[0], &extent[1], &scalar[0], &scalar[1], &scalar[2], &scalar[3],
                 data_of(capi_x_as_array), data_of(capi_y_as_array), &scalar[4], &extent[2],
                 data_of(capi_rho_as_array));
    if (!PyErr_Occurred())
        capi_result = Py_NewRef(Py_None);

release:
    // The array for rho is always the caller's own and holds no reference.
    release_temporary(capi_y_as_array, arg[5]);
    release_temporary(capi_x_as_array, arg[4]);
    assert((capi_result == NULL) == (PyErr_Occurred() != NULL));
    return capi_result;
}

/* interpolate_electric_field */

static char doc_f2py_rout_tavmesh_interpolate_electric_field[] =
    "ex_interp,ey_interp = interpolate_electric_field(x_min,x_max,y_min,y_max,x_particles,"
    "y_particles,ex_grid,ey_grid,[nx,ny,n_particles])\n\n"
    "Wrapper for ``interpolate_electric_field``.\n\n"
    "Parameters\n----------\n"
    "x_min : input float\n"
    "x_max : input float\n"
    "y_min : input float\n"
    "y_max : input float\n"
    "x_particles : input rank-1 array('d') with bounds (n_particles)\n"
    "y_particles : input rank-1 array('d') with bounds (n_particles)\n"
    "ex_grid : input rank-2 array('d') with bounds (nx,ny)\n"
    "ey_grid : input rank-2 array('d') with bounds (nx,ny)\n\n"
    "Other Parameters\n----------------\n"
    "nx : input int, optional\n    Default: shape(ex_grid, 0)\n"
    "ny : input int, optional\n    Default: shape(ex_grid, 1)\n"
    "n_particles : input int, optional\n    Default: shape(x_particles, 0)\n\n"
    "Returns\n-------\n"
    "ex_interp : rank-1 array('d') with bounds (n_particles)\n"
    "ey_interp : rank-1 array('d') with bounds (n_particles)";

static PyObject *f2py_rout_tavmesh_interpolate_electric_field(
    PyObject *capi_self, PyObject *capi_args, PyObject *capi_keywds,
    decltype(&interpolate_electric_field_) f2py_func)
{
    static const char *const capi_kwlist[] = {"x_min", "x_max", "y_min", "y_max",
                                              "x_particles", "y_particles", "ex_grid",
                                              "ey_grid", "nx", "ny", "n_particles", NULL};
    static const ScalarArg scalars[] = {
        {0, "tavmesh.interpolate_electric_field() 1st argument (x_min) can't be converted to "
            "double"},
        {1, "tavmesh.interpolate_electric_field() 2nd argument (x_max) can't be converted to "
            "double"},
        {2, "tavmesh.interpolate_electric_field() 3rd argument (y_min) can't be converted to "
            "double"},
        {3, "tavmesh.interpolate_electric_field() 4th argument (y_max) can't be converted to "
            "double"},
    };
    static const ExtentArg extents[] = {
        {8, "tavmesh.interpolate_electric_field() 1st keyword (nx) can't be converted to int",
         "(shape(ex_grid, 0) == nx) failed for 1st keyword nx", "interpolate_electric_field:nx"},
        {9, "tavmesh.interpolate_electric_field() 2nd keyword (ny) can't be converted to int",
         "(shape(ex_grid, 1) == ny) failed for 2nd keyword ny", "interpolate_electric_field:ny"},
        {10, "tavmesh.interpolate_electric_field() 3rd keyword (n_particles) can't be "
             "converted to int",
         "(shape(x_particles, 0) == n_particles) failed for 3rd keyword n_particles",
         "interpolate_electric_field:n_particles"},
    };
    static const char *const interp_errmess[] = {
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the hidden "
        "`ex_interp`",
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the hidden "
        "`ey_interp`",
    };
    (void)capi_self;
    PyObject *capi_result = NULL;
    PyObject *arg[n_arguments];
    double scalar[4]; // x_min, x_max, y_min, y_max
    int32_t extent[3]; // nx, ny, n_particles
    npy_intp x_particles_Dims[1] = {-1}, y_particles_Dims[1] = {-1}, ex_grid_Dims[2] = {-1, -1},
             ey_grid_Dims[2] = {-1, -1}, interp_Dims[1] = {-1};
    PyArrayObject *capi_x_particles_as_array, *capi_y_particles_as_array = NULL,
                  *capi_ex_grid_as_array, *capi_ey_grid_as_array = NULL,
                  *capi_interp_as_array[2] = {NULL, NULL}; // ex_interp, ey_interp

    if (!unpack_arguments(capi_args, capi_keywds,
                          "OOOOOOOO|OOO:tavmesh.interpolate_electric_field", capi_kwlist, arg) ||
        !convert_scalars(scalar, arg, scalars))
        return NULL;

    capi_x_particles_as_array = array_from_arg(
        x_particles_Dims, 1, F2PY_INTENT_IN, arg[4],
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 5th "
        "argument `x_particles`");
    if (capi_x_particles_as_array == NULL)
        return NULL;

    capi_ex_grid_as_array = array_from_arg(
        ex_grid_Dims, 2, F2PY_INTENT_IN, arg[6],
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 7th "
        "argument `ex_grid`");
    if (capi_ex_grid_as_array == NULL ||
        !settle_extents(extent, arg, ex_grid_Dims, x_particles_Dims, extents))
        goto release;

    y_particles_Dims[0] = extent[2];
    capi_y_particles_as_array = array_from_arg(
        y_particles_Dims, 1, F2PY_INTENT_IN, arg[5],
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 6th "
        "argument `y_particles`");
    if (capi_y_particles_as_array == NULL)
        goto release;

    ey_grid_Dims[0] = extent[0];
    ey_grid_Dims[1] = extent[1];
    capi_ey_grid_as_array = array_from_arg(
        ey_grid_Dims, 2, F2PY_INTENT_IN, arg[7],
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 8th "
        "argument `ey_grid`");
    if (capi_ey_grid_as_array == NULL)
        goto release;

    // The results are made zero-filled, in the form the kernel writes, and
    // handed to the caller as they are.
    interp_Dims[0] = extent[2];
    for (int i = 0; i < 2; ++i) {
        capi_interp_as_array[i] = array_from_arg(
            interp_Dims, 1, F2PY_INTENT_OUT | F2PY_INTENT_HIDE, Py_None, interp_errmess[i]);
        if (capi_interp_as_array[i] == NULL)
            goto release;
    }

    (*f2py_func)(&extent[0], &extent[1], &extent[2], &scalar[0], &scalar[1], &scalar[2],
                 &scalar[3], data_of(capi_x_particles_as_array),
                 data_of(capi_y_particles_as_array), data_of(capi_ex_grid_as_array),
                 data_of(capi_ey_grid_as_array), data_of(capi_interp_as_array[0]),
                 data_of(capi_interp_as_array[1]));
    // The tuple, once made, is the results' only owner; a tuple that could
    // not be made leaves them to be released below, its MemoryError pending.
    if (!PyErr_Occurred() && (capi_result = PyTuple_New(2)) != NULL) {
        for (int i = 0; i < 2; ++i) {
            PyTuple_SET_ITEM(capi_result, i, capi_interp_as_array[i]);
            capi_interp_as_array[i] = NULL;
        }
    }

release:
    Py_XDECREF(capi_interp_as_array[1]);
    Py_XDECREF(capi_interp_as_array[0]);
    release_temporary(capi_ey_grid_as_array, arg[7]);
    release_temporary(capi_y_particles_as_array, arg[5]);
    release_temporary(capi_ex_grid_as_array, arg[6]);
    release_temporary(capi_x_particles_as_array, arg[4]);
    assert((capi_result == NULL) == (PyErr_Occurred() != NULL));
    return capi_result;
}

/* Routine table and module */

static FortranDataDef f2py_routine_defs[] = {
    {const_cast<char *>("deposit_cic"), -1, {{-1}}, 0, 0,
     reinterpret_cast<char *>(deposit_cic_),
     reinterpret_cast<f2py_init_func>(f2py_rout_tavmesh_deposit_cic),
     doc_f2py_rout_tavmesh_deposit_cic},
    {const_cast<char *>("interpolate_electric_field"), -1, {{-1}}, 0, 0,
     reinterpret_cast<char *>(interpolate_electric_field_),
     reinterpret_cast<f2py_init_func>(f2py_rout_tavmesh_interpolate_electric_field),
     doc_f2py_rout_tavmesh_interpolate_electric_field},
    {NULL},
};

static PyMethodDef f2py_module_methods[] = {
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef moduledef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tavmesh",
    .m_doc = NULL,
    .m_size = -1,
    .m_methods = f2py_module_methods,
};

// Stores a new reference under key and releases it; a value that could not be
// made leaves its exception pending.
static int set_new_item(PyObject *d, const char *key, PyObject *value)
{
    if (value == NULL)
        return -1;
    const int status = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return status;
}

// A routine object as PyFortranObject_NewAsAttr makes it, with every step
// checked. That function stores the "__name__" it formats without checking it
// or the insert, so that a failed allocation crashes the interpreter or leaves
// its exception pending behind the object it returns, and it keeps a reference
// to each name.
static PyObject *routine_object(FortranDataDef *def)
{
    PyFortranObject *fp = PyObject_New(PyFortranObject, &PyFortran_Type);
    if (fp == NULL)
        return NULL;
    fp->len = 1;
    fp->defs = def;
    // Set before anything can fail: the type's dealloc, which undoes the rest,
    // releases it (NULL when it could not be made).
    fp->dict = PyDict_New();
    if (fp->dict == NULL ||
        set_new_item(fp->dict, "__name__", PyUnicode_FromFormat("function %s", def->name)) < 0) {
        Py_DECREF(fp);
        return NULL;
    }
    return reinterpret_cast<PyObject *>(fp);
}

PyMODINIT_FUNC PyInit_tavmesh(void)
{
    static const char cannot_initialize[] =
        "can't initialize module tavmesh (failed to import numpy)";
    // A module that could not be made fails the import at once, before NumPy's
    // import runs with its exception pending.
    PyObject *m = PyModule_Create(&moduledef);
    if (m == NULL) {
        PyErr_SetString(PyExc_ImportError, cannot_initialize);
        return NULL;
    }
    Py_SET_TYPE(&PyFortran_Type, &PyType_Type);
    if (bind_numpy_table() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(m);
        return NULL;
    }
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, cannot_initialize);
        Py_DECREF(m);
        return NULL;
    }

    PyObject *d = PyModule_GetDict(m);
    if (set_new_item(d, "__version__", PyUnicode_FromString(F2PY_VERSION)) < 0 ||
        set_new_item(d, "__doc__", PyUnicode_FromString(module_doc)) < 0 ||
        set_new_item(d, "__f2py_numpy_version__", PyUnicode_FromString(F2PY_VERSION)) < 0)
        goto fail;

    // The module keeps its own reference, so the class stays valid after
    // "_tavmesh_error" is deleted from or rebound in the namespace. An earlier
    // init whose module the import then failed to record has left its class.
    Py_XSETREF(tavmesh_error, PyErr_NewException("tavmesh.error", NULL, NULL));
    if (tavmesh_error == NULL || PyDict_SetItemString(d, "_tavmesh_error", tavmesh_error) < 0)
        goto fail;

    for (FortranDataDef *def = f2py_routine_defs; def->name != NULL; ++def) {
        if (set_new_item(d, def->name, routine_object(def)) < 0)
            goto fail;
    }
    return m;

fail:
    Py_CLEAR(tavmesh_error);
    Py_DECREF(m);
    return NULL;
}
