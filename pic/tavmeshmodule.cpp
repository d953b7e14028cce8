// The Python module tavmesh. Each kernel is published as a NumPy F2PY
// "fortran" routine object built from a record of the routine table; calling
// it runs the routine's entry point, which matches and converts the Python
// arguments, confirms the extents against the array shapes and calls the
// kernel with the address of every argument.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdint>
#include <cstdio>

// The header defines _npy_f2py_ARRAY_API, the pointer to NumPy's API table
// that the F2PY runtime reads by that name; it stays visible.
#pragma GCC visibility push(default)
#include "fortranobject.h"
#pragma GCC visibility pop

#include "tavmesh.h"

static PyObject *tavmesh_error;

static const char module_doc[] =
    "This module 'tavmesh' is auto-generated with f2py (version:1.26.4).\n"
    "Functions:\n"
    "    deposit_cic(x_min,y_min,dx,dy,x,y,q,rho,nx=shape(rho, 0),ny=shape(rho, 1),"
    "n_particles=shape(x, 0))\n"
    "    ex_interp,ey_interp = interpolate_electric_field(x_min,x_max,y_min,y_max,"
    "x_particles,y_particles,ex_grid,ey_grid,nx=shape(ex_grid, 0),ny=shape(ex_grid, 1),"
    "n_particles=shape(x_particles, 0))\n"
    ".";

/* Scalar converters */

static int narrow_to_int(PyObject *obj)
{
    int overflow;
    const long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (overflow || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return -1;
    }
    return static_cast<int>(value);
}

// What the two converters do differently; the steps they share are in
// scalar_from_pyobj.
template <typename T> struct Scalar;

template <> struct Scalar<int> {
    static bool is_direct(PyObject *obj) { return PyLong_Check(obj); }
    static PyObject *generic(PyObject *obj) { return PyNumber_Long(obj); }
    static int value(PyObject *obj) { return narrow_to_int(obj); }
    static constexpr int sentinel = -1;
};

template <> struct Scalar<double> {
    static bool is_direct(PyObject *obj) { return PyFloat_Check(obj); }
    static PyObject *generic(PyObject *obj) { return PyNumber_Float(obj); }
    static double value(PyObject *obj) { return PyFloat_AsDouble(obj); }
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

static int int_from_pyobj(int *v, PyObject *obj, const char *errmess)
{
    return scalar_from_pyobj(v, obj, errmess);
}

static int double_from_pyobj(double *v, PyObject *obj, const char *errmess)
{
    return scalar_from_pyobj(v, obj, errmess);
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

// Settles an optional extent: omitted or None, it is the array's own extent
// (its low 32 bits); given, it is converted and must equal that extent, so it
// can only confirm the shape.
static int settle_extent(int *value, PyObject *given, npy_intp extent, const char *errmess,
                         const char *format, const char *condition)
{
    if (given == Py_None)
        *value = static_cast<int32_t>(static_cast<uint32_t>(extent));
    else if (!int_from_pyobj(value, given, errmess))
        return 0;
    if (extent != *value) {
        char errstring[256];
        std::snprintf(errstring, sizeof errstring, format, condition, *value);
        PyErr_SetString(tavmesh_error, errstring);
        return 0;
    }
    return 1;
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
    static const char *capi_kwlist[] = {"x_min", "y_min", "dx", "dy", "x", "y", "q", "rho",
                                        "nx", "ny", "n_particles", NULL};
    (void)capi_self;
    PyObject *capi_buildvalue = NULL;
    int f2py_success = 1;

    PyObject *x_min_capi = Py_None, *y_min_capi = Py_None, *dx_capi = Py_None,
             *dy_capi = Py_None, *x_capi = Py_None, *y_capi = Py_None, *q_capi = Py_None,
             *rho_capi = Py_None, *nx_capi = Py_None, *ny_capi = Py_None,
             *n_particles_capi = Py_None;
    double x_min = 0, y_min = 0, dx = 0, dy = 0, q = 0;
    int nx = 0, ny = 0, n_particles = 0;
    npy_intp x_Dims[1] = {-1}, y_Dims[1] = {-1}, rho_Dims[2] = {-1, -1};
    PyArrayObject *capi_x_as_array = NULL, *capi_y_as_array = NULL, *capi_rho_as_array = NULL;
    double *x, *y, *rho;

    if (!PyArg_ParseTupleAndKeywords(capi_args, capi_keywds, "OOOOOOOO|OOO:tavmesh.deposit_cic",
                                     const_cast<char **>(capi_kwlist), &x_min_capi,
                                     &y_min_capi, &dx_capi, &dy_capi, &x_capi, &y_capi, &q_capi,
                                     &rho_capi, &nx_capi, &ny_capi, &n_particles_capi))
        return NULL;

    // q, the 7th argument, is a scalar and converts before any array.
    f2py_success =
        double_from_pyobj(&x_min, x_min_capi,
                          "tavmesh.deposit_cic() 1st argument (x_min) can't be converted to double") &&
        double_from_pyobj(&y_min, y_min_capi,
                          "tavmesh.deposit_cic() 2nd argument (y_min) can't be converted to double") &&
        double_from_pyobj(&dx, dx_capi,
                          "tavmesh.deposit_cic() 3rd argument (dx) can't be converted to double") &&
        double_from_pyobj(&dy, dy_capi,
                          "tavmesh.deposit_cic() 4th argument (dy) can't be converted to double") &&
        double_from_pyobj(&q, q_capi,
                          "tavmesh.deposit_cic() 7th argument (q) can't be converted to double");
    if (!f2py_success)
        return NULL;

    capi_x_as_array = array_from_arg(
        x_Dims, 1, F2PY_INTENT_IN, x_capi,
        "tavmesh.tavmesh.deposit_cic: failed to create array from the 5th argument `x`");
    if (capi_x_as_array == NULL)
        return NULL;
    x = static_cast<double *>(PyArray_DATA(capi_x_as_array));

    // rho is never copied: the kernel adds into the caller's own memory.
    capi_rho_as_array = array_from_arg(
        rho_Dims, 2, F2PY_INTENT_INOUT, rho_capi,
        "tavmesh.tavmesh.deposit_cic: failed to create array from the 8th argument `rho`");
    if (capi_rho_as_array == NULL)
        goto release;
    rho = static_cast<double *>(PyArray_DATA(capi_rho_as_array));

    f2py_success =
        settle_extent(&nx, nx_capi, rho_Dims[0],
                      "tavmesh.deposit_cic() 1st keyword (nx) can't be converted to int",
                      "%s: deposit_cic:nx=%d", "(shape(rho, 0) == nx) failed for 1st keyword nx") &&
        settle_extent(&ny, ny_capi, rho_Dims[1],
                      "tavmesh.deposit_cic() 2nd keyword (ny) can't be converted to int",
                      "%s: deposit_cic:ny=%d", "(shape(rho, 1) == ny) failed for 2nd keyword ny") &&
        settle_extent(&n_particles, n_particles_capi, x_Dims[0],
                      "tavmesh.deposit_cic() 3rd keyword (n_particles) can't be converted to int",
                      "%s: deposit_cic:n_particles=%d",
                      "(shape(x, 0) == n_particles) failed for 3rd keyword n_particles");
    if (!f2py_success)
        goto release;

    y_Dims[0] = n_particles;
    capi_y_as_array = array_from_arg(
        y_Dims, 1, F2PY_INTENT_IN, y_capi,
        "tavmesh.tavmesh.deposit_cic: failed to create array from the 6th argument `y`");
    if (capi_y_as_array == NULL)
        goto release;
    y = static_cast<double *>(PyArray_DATA(capi_y_as_array));

    (*f2py_func)(&nx, &ny, &x_min, &y_min, &dx, &dy, x, y, &q, &n_particles, rho);
    if (PyErr_Occurred())
        f2py_success = 0;
    if (f2py_success)
        capi_buildvalue = Py_BuildValue("");

release:
    // The array for rho is always the caller's own and holds no reference.
    release_temporary(capi_y_as_array, y_capi);
    release_temporary(capi_x_as_array, x_capi);
    assert((capi_buildvalue == NULL) == (PyErr_Occurred() != NULL));
    return capi_buildvalue;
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
    static const char *capi_kwlist[] = {"x_min", "x_max", "y_min", "y_max", "x_particles",
                                        "y_particles", "ex_grid", "ey_grid", "nx", "ny",
                                        "n_particles", NULL};
    (void)capi_self;
    PyObject *capi_buildvalue = NULL;
    int f2py_success = 1;

    PyObject *x_min_capi = Py_None, *x_max_capi = Py_None, *y_min_capi = Py_None,
             *y_max_capi = Py_None, *x_particles_capi = Py_None, *y_particles_capi = Py_None,
             *ex_grid_capi = Py_None, *ey_grid_capi = Py_None, *nx_capi = Py_None,
             *ny_capi = Py_None, *n_particles_capi = Py_None;
    double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    int nx = 0, ny = 0, n_particles = 0;
    npy_intp x_particles_Dims[1] = {-1}, y_particles_Dims[1] = {-1}, ex_grid_Dims[2] = {-1, -1},
             ey_grid_Dims[2] = {-1, -1}, ex_interp_Dims[1] = {-1}, ey_interp_Dims[1] = {-1};
    PyArrayObject *capi_x_particles_as_array = NULL, *capi_y_particles_as_array = NULL,
                  *capi_ex_grid_as_array = NULL, *capi_ey_grid_as_array = NULL,
                  *capi_ex_interp_as_array = NULL, *capi_ey_interp_as_array = NULL;
    double *x_particles, *y_particles, *ex_grid, *ey_grid, *ex_interp, *ey_interp;

    if (!PyArg_ParseTupleAndKeywords(
            capi_args, capi_keywds, "OOOOOOOO|OOO:tavmesh.interpolate_electric_field",
            const_cast<char **>(capi_kwlist), &x_min_capi, &x_max_capi, &y_min_capi,
            &y_max_capi, &x_particles_capi, &y_particles_capi, &ex_grid_capi, &ey_grid_capi,
            &nx_capi, &ny_capi, &n_particles_capi))
        return NULL;

    f2py_success =
        double_from_pyobj(&x_min, x_min_capi,
                          "tavmesh.interpolate_electric_field() 1st argument (x_min) can't be "
                          "converted to double") &&
        double_from_pyobj(&x_max, x_max_capi,
                          "tavmesh.interpolate_electric_field() 2nd argument (x_max) can't be "
                          "converted to double") &&
        double_from_pyobj(&y_min, y_min_capi,
                          "tavmesh.interpolate_electric_field() 3rd argument (y_min) can't be "
                          "converted to double") &&
        double_from_pyobj(&y_max, y_max_capi,
                          "tavmesh.interpolate_electric_field() 4th argument (y_max) can't be "
                          "converted to double");
    if (!f2py_success)
        return NULL;

    capi_x_particles_as_array = array_from_arg(
        x_particles_Dims, 1, F2PY_INTENT_IN, x_particles_capi,
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 5th "
        "argument `x_particles`");
    if (capi_x_particles_as_array == NULL)
        return NULL;
    x_particles = static_cast<double *>(PyArray_DATA(capi_x_particles_as_array));

    capi_ex_grid_as_array = array_from_arg(
        ex_grid_Dims, 2, F2PY_INTENT_IN, ex_grid_capi,
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 7th "
        "argument `ex_grid`");
    if (capi_ex_grid_as_array == NULL)
        goto release;
    ex_grid = static_cast<double *>(PyArray_DATA(capi_ex_grid_as_array));

    f2py_success =
        settle_extent(&nx, nx_capi, ex_grid_Dims[0],
                      "tavmesh.interpolate_electric_field() 1st keyword (nx) can't be "
                      "converted to int",
                      "%s: interpolate_electric_field:nx=%d",
                      "(shape(ex_grid, 0) == nx) failed for 1st keyword nx") &&
        settle_extent(&ny, ny_capi, ex_grid_Dims[1],
                      "tavmesh.interpolate_electric_field() 2nd keyword (ny) can't be "
                      "converted to int",
                      "%s: interpolate_electric_field:ny=%d",
                      "(shape(ex_grid, 1) == ny) failed for 2nd keyword ny") &&
        settle_extent(&n_particles, n_particles_capi, x_particles_Dims[0],
                      "tavmesh.interpolate_electric_field() 3rd keyword (n_particles) can't be "
                      "converted to int",
                      "%s: interpolate_electric_field:n_particles=%d",
                      "(shape(x_particles, 0) == n_particles) failed for 3rd keyword "
                      "n_particles");
    if (!f2py_success)
        goto release;

    y_particles_Dims[0] = n_particles;
    capi_y_particles_as_array = array_from_arg(
        y_particles_Dims, 1, F2PY_INTENT_IN, y_particles_capi,
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 6th "
        "argument `y_particles`");
    if (capi_y_particles_as_array == NULL)
        goto release;
    y_particles = static_cast<double *>(PyArray_DATA(capi_y_particles_as_array));

    ey_grid_Dims[0] = nx;
    ey_grid_Dims[1] = ny;
    capi_ey_grid_as_array = array_from_arg(
        ey_grid_Dims, 2, F2PY_INTENT_IN, ey_grid_capi,
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the 8th "
        "argument `ey_grid`");
    if (capi_ey_grid_as_array == NULL)
        goto release;
    ey_grid = static_cast<double *>(PyArray_DATA(capi_ey_grid_as_array));

    // The results are made zero-filled, in the form the kernel writes, and
    // handed to the caller as they are.
    ex_interp_Dims[0] = n_particles;
    capi_ex_interp_as_array = array_from_arg(
        ex_interp_Dims, 1, F2PY_INTENT_OUT | F2PY_INTENT_HIDE, Py_None,
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the hidden "
        "`ex_interp`");
    if (capi_ex_interp_as_array == NULL)
        goto release;
    ex_interp = static_cast<double *>(PyArray_DATA(capi_ex_interp_as_array));

    ey_interp_Dims[0] = n_particles;
    capi_ey_interp_as_array = array_from_arg(
        ey_interp_Dims, 1, F2PY_INTENT_OUT | F2PY_INTENT_HIDE, Py_None,
        "tavmesh.tavmesh.interpolate_electric_field: failed to create array from the hidden "
        "`ey_interp`");
    if (capi_ey_interp_as_array == NULL)
        goto release;
    ey_interp = static_cast<double *>(PyArray_DATA(capi_ey_interp_as_array));

    (*f2py_func)(&nx, &ny, &n_particles, &x_min, &x_max, &y_min, &y_max, x_particles,
                 y_particles, ex_grid, ey_grid, ex_interp, ey_interp);
    if (PyErr_Occurred())
        f2py_success = 0;
    if (f2py_success) {
        // "N" hands both references to the tuple, which becomes their only owner.
        capi_buildvalue = Py_BuildValue("NN", capi_ex_interp_as_array, capi_ey_interp_as_array);
        capi_ex_interp_as_array = capi_ey_interp_as_array = NULL;
    }

release:
    Py_XDECREF(capi_ey_interp_as_array);
    Py_XDECREF(capi_ex_interp_as_array);
    release_temporary(capi_ey_grid_as_array, ey_grid_capi);
    release_temporary(capi_y_particles_as_array, y_particles_capi);
    release_temporary(capi_ex_grid_as_array, ex_grid_capi);
    release_temporary(capi_x_particles_as_array, x_particles_capi);
    assert((capi_buildvalue == NULL) == (PyErr_Occurred() != NULL));
    return capi_buildvalue;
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
    PyObject *m = PyModule_Create2(&moduledef, 1013);
    Py_SET_TYPE(&PyFortran_Type, &PyType_Type);
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_XDECREF(m);
        return NULL;
    }
    // A module that could not be made fails here, whether or not its exception
    // survived the binding of NumPy's table.
    if (m == NULL || PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError,
                        "can't initialize module tavmesh (failed to import numpy)");
        Py_XDECREF(m);
        return NULL;
    }

    PyObject *d = PyModule_GetDict(m);
    if (set_new_item(d, "__version__", PyUnicode_FromString("1.26.4")) < 0 ||
        set_new_item(d, "__doc__", PyUnicode_FromString(module_doc)) < 0 ||
        set_new_item(d, "__f2py_numpy_version__", PyUnicode_FromString("1.26.4")) < 0)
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
