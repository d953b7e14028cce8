// The binding of NumPy's API table, through which the module, the F2PY runtime
// and NumPy's header functions reach the NumPy that is loaded.
#ifndef TAVMESH_NUMPY_TABLE_H
#define TAVMESH_NUMPY_TABLE_H

// Binds the API table of the NumPy that is loaded, as NumPy's own binding
// does, and checks that the module can use it: 0 on success, -1 with an
// exception pending. The table stays bound when a check after it fails.
int bind_numpy_table();

#endif
