/* The floor of the benchmark: the least a C extension can do for each shape of call the module
 * offers, so that the module's time divided by this one shows what the module adds to the
 * interpreter's own cost. It also calls the bare native functions in a C loop, to give the time
 * of the library itself.
 *
 * Built by bench/run.py at run time, against the same libcorvane_smi.so the module loaded. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include "corvane_sim.h"
#include "corvane_smi.h"

/* Copies through the C library's memcpy: GCC would expand a fixed-size copy this large as
 * `rep movsq`, several times slower here (ten times on entries 4 bytes off an 8-byte boundary),
 * and the floor must be the least an extension can do. */
#if defined(__clang__)
#define OPAQUE __attribute__((noinline))
#else
#define OPAQUE __attribute__((noipa))
#endif
OPAQUE static void copy_bytes(void* to, const void* from, size_t size) { memcpy(to, from, size); }

/* ---- Item: the smallest heap-type object, a header and one field ---- */

typedef struct {
  PyObject_HEAD long value;
} Item;

static PyTypeObject* item_type;
static PyTypeObject* enum_type;
static PyTypeObject* record_type;
static PyTypeObject* device_type;

static void item_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

/* PyObject_New, not tp_alloc: no zero-fill, the least an extension can do to make an object. */
static PyObject* new_item(PyTypeObject* tp, long value) {
  Item* item = PyObject_New(Item, tp);
  if (item != NULL) item->value = value;
  return (PyObject*)item;
}

static PyObject* item_value(PyObject* self, PyObject* unused) {
  (void)unused;
  return PyLong_FromLong(((Item*)self)->value);
}

static PyMethodDef item_methods[] = {
    {"value", item_value, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot item_slots[] = {
    {Py_tp_dealloc, item_dealloc},
    {Py_tp_methods, item_methods},
    {0, NULL},
};

static PyType_Spec item_shape = {"_corvane_floor.Item", sizeof(Item), 0, Py_TPFLAGS_DEFAULT,
                                 item_slots};

/* ---- Enum: members are Items of their own type, compared with ints and with each other ---- */

static PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long mine = ((Item*)self)->value;
  long theirs;
  if (PyLong_Check(other)) {
    int overflow;
    theirs = PyLong_AsLongAndOverflow(other, &overflow);
    if (overflow != 0) theirs = mine + 1;
  } else if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = ((Item*)other)->value;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

static PyType_Slot enum_slots[] = {
    {Py_tp_dealloc, item_dealloc},
    {Py_tp_richcompare, enum_richcompare},
    {0, NULL},
};

static PyType_Spec enum_shape = {"_corvane_floor.Enum", sizeof(Item), 0, Py_TPFLAGS_DEFAULT,
                                 enum_slots};

/* ---- Record: an int field, a text field and an enumeration field, read by methods ---- */

typedef struct {
  PyObject_HEAD uint32_t index;
  uint32_t arch;
  char name[CORVANE_SMI_TEXT_LEN];
} Record;

static PyObject* record_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  unsigned int index, arch;
  const char* name;
  Py_ssize_t size;
  (void)kwargs;
  if (!PyArg_ParseTuple(args, "Is#I", &index, &name, &size, &arch)) return NULL;
  if (size >= CORVANE_SMI_TEXT_LEN) {
    PyErr_SetString(PyExc_ValueError, "name too long");
    return NULL;
  }
  Record* self = (Record*)tp->tp_alloc(tp, 0);
  if (self == NULL) return NULL;
  self->index = index;
  self->arch = arch;
  memcpy(self->name, name, (size_t)size);
  return (PyObject*)self;
}

static PyObject* record_index(PyObject* self, PyObject* unused) {
  (void)unused;
  return PyLong_FromLong((long)((Record*)self)->index);
}

static PyObject* record_name(PyObject* self, PyObject* unused) {
  (void)unused;
  const char* name = ((Record*)self)->name;
  return PyUnicode_FromStringAndSize(name, (Py_ssize_t)strnlen(name, CORVANE_SMI_TEXT_LEN));
}

/* A new enumeration object per call, as the module returns. */
static PyObject* record_arch(PyObject* self, PyObject* unused) {
  (void)unused;
  return new_item(enum_type, (long)((Record*)self)->arch);
}

static PyMethodDef record_methods[] = {
    {"index", record_index, METH_NOARGS, NULL},
    {"name", record_name, METH_NOARGS, NULL},
    {"arch", record_arch, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot record_slots[] = {
    {Py_tp_new, record_new},
    {Py_tp_dealloc, item_dealloc},
    {Py_tp_methods, record_methods},
    {0, NULL},
};

static PyType_Spec record_shape = {"_corvane_floor.Record", sizeof(Record), 0, Py_TPFLAGS_DEFAULT,
                                   record_slots};

/* ---- Device: methods that make new objects, the shapes of the module's queries ---- */

typedef struct {
  PyObject_HEAD Py_ssize_t count; /* objects in make_list() */
  double reading;
  unsigned char payload[sizeof(corvane_smi_device_info_t)];
} Device;

/* An object as large as the module's DeviceInfo, filled by a copy of a record. */
typedef struct {
  PyObject_HEAD unsigned char payload[sizeof(corvane_smi_device_info_t)];
} Large;

static PyTypeObject* large_type;

/* An object as large as the module's DeviceFile, filled by a copy of one entry. */
typedef struct {
  PyObject_HEAD unsigned char payload[sizeof(corvane_smi_device_file_t)];
} Entry;

static PyTypeObject* entry_type;

/* Entries are copied from a record laid out as the library's, so each one sits 4 bytes past an
 * 8-byte boundary, as in the module. */
static corvane_smi_device_files_t files_record;

static PyObject* device_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  Py_ssize_t count;
  (void)kwargs;
  if (!PyArg_ParseTuple(args, "n", &count)) return NULL;
  Device* self = (Device*)tp->tp_alloc(tp, 0);
  if (self == NULL) return NULL;
  self->count = count;
  self->reading = 42.5;
  for (size_t i = 0; i < sizeof self->payload; ++i) self->payload[i] = (unsigned char)i;
  return (PyObject*)self;
}

static PyObject* device_make_object(PyObject* self, PyObject* unused) {
  (void)unused;
  return new_item(item_type, (long)((Device*)self)->count);
}

static PyObject* device_make_float(PyObject* self, PyObject* unused) {
  (void)unused;
  return PyFloat_FromDouble(((Device*)self)->reading);
}

static PyObject* device_make_large(PyObject* self, PyObject* unused) {
  (void)unused;
  Large* large = PyObject_New(Large, large_type);
  if (large != NULL) copy_bytes(large->payload, ((Device*)self)->payload, sizeof large->payload);
  return (PyObject*)large;
}

static PyObject* device_make_list(PyObject* self, PyObject* unused) {
  (void)unused;
  const Py_ssize_t count = ((Device*)self)->count;
  PyObject* list = PyList_New(count);
  if (list == NULL) return NULL;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = new_item(item_type, (long)i);
    if (item == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

/* The shape of device_files(): a list of `count` objects, each holding a copy of its entry. */
static PyObject* device_make_entry_list(PyObject* self, PyObject* unused) {
  (void)unused;
  const Py_ssize_t count = ((Device*)self)->count;
  if (count > CORVANE_SMI_MAX_DEVICE_FILES) {
    PyErr_SetString(PyExc_ValueError, "more entries than a record holds");
    return NULL;
  }
  PyObject* list = PyList_New(count);
  if (list == NULL) return NULL;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Entry* entry = PyObject_New(Entry, entry_type);
    if (entry == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    copy_bytes(entry->payload, &files_record.entries[i], sizeof entry->payload);
    PyList_SET_ITEM(list, i, (PyObject*)entry);
  }
  return list;
}

static PyMethodDef device_methods[] = {
    {"make_object", device_make_object, METH_NOARGS, NULL},
    {"make_float", device_make_float, METH_NOARGS, NULL},
    {"make_large", device_make_large, METH_NOARGS, NULL},
    {"make_list", device_make_list, METH_NOARGS, NULL},
    {"make_entry_list", device_make_entry_list, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot device_slots[] = {
    {Py_tp_new, device_new},
    {Py_tp_dealloc, item_dealloc},
    {Py_tp_methods, device_methods},
    {0, NULL},
};

static PyType_Spec device_shape = {"_corvane_floor.Device", sizeof(Device), 0, Py_TPFLAGS_DEFAULT,
                                   device_slots};

static PyType_Slot large_slots[] = {
    {Py_tp_dealloc, item_dealloc},
    {0, NULL},
};

static PyType_Spec large_shape = {"_corvane_floor.Large", sizeof(Large), 0, Py_TPFLAGS_DEFAULT,
                                  large_slots};

static PyType_Spec entry_shape = {"_corvane_floor.Entry", sizeof(Entry), 0, Py_TPFLAGS_DEFAULT,
                                  large_slots};

/* ---- Bare native calls ---- */

enum {
  NATIVE_DEVICE_INFO,
  NATIVE_POWER_CONSUMPTION,
  NATIVE_DEVICE_TEMPERATURE,
  NATIVE_CORE_UTILIZATION,
  NATIVE_DEVICE_FILES,
  NATIVE_LIST_DEVICES,
  NATIVE_KINDS
};

static const char* const native_names[NATIVE_KINDS] = {
    "device_info",      "power_consumption", "device_temperature",
    "core_utilization", "device_files",      "list_devices",
};

union Output {
  corvane_smi_device_info_t info;
  double power;
  corvane_smi_device_temperature_t temperature;
  corvane_smi_core_utilization_t utilization;
  corvane_smi_device_files_t files;
  corvane_smi_device_handles_t handles;
};

/* One call as the native contract asks for it: the output zero-filled, then the function. */
static corvane_smi_status_t native_once(int kind, corvane_smi_handle_t handle,
                                        corvane_smi_observer_t observer, union Output* out) {
  switch (kind) {
    case NATIVE_DEVICE_INFO:
      memset(&out->info, 0, sizeof out->info);
      return corvane_smi_get_device_info(handle, &out->info);
    case NATIVE_POWER_CONSUMPTION:
      out->power = 0;
      return corvane_smi_get_device_power_consumption(handle, &out->power);
    case NATIVE_DEVICE_TEMPERATURE:
      memset(&out->temperature, 0, sizeof out->temperature);
      return corvane_smi_get_device_temperature(handle, &out->temperature);
    case NATIVE_CORE_UTILIZATION:
      memset(&out->utilization, 0, sizeof out->utilization);
      return corvane_smi_get_core_utilization(observer, handle, &out->utilization);
    case NATIVE_DEVICE_FILES:
      memset(&out->files, 0, sizeof out->files);
      return corvane_smi_get_device_files(handle, &out->files);
    default: {
      /* An enumeration: its own observer, the handles, and the observer's end. */
      corvane_smi_observer_t own = NULL;
      corvane_smi_status_t status = corvane_smi_create_observer(&own);
      if (status != 0) return status;
      memset(&out->handles, 0, sizeof out->handles);
      status = corvane_smi_get_device_handles(&out->handles);
      corvane_smi_status_t destroyed = corvane_smi_destroy_observer(&own);
      return status != 0 ? status : destroyed;
    }
  }
}

/* native(kind, handle, loops): `loops` calls of one native query; returns the count of the last
 * call's entries (or 1), and raises if any call failed, so a broken setup cannot pass as fast. */
static PyObject* native(PyObject* module, PyObject* args) {
  (void)module;
  const char* kind_name;
  unsigned int handle;
  Py_ssize_t loops;
  if (!PyArg_ParseTuple(args, "sIn", &kind_name, &handle, &loops)) return NULL;
  int kind = -1;
  for (int k = 0; k < NATIVE_KINDS; ++k) {
    if (strcmp(native_names[k], kind_name) == 0) kind = k;
  }
  if (kind < 0) {
    PyErr_Format(PyExc_ValueError, "no native query %s", kind_name);
    return NULL;
  }
  static union Output out;
  corvane_smi_observer_t observer = NULL;
  corvane_smi_status_t status = 0;
  if (kind == NATIVE_CORE_UTILIZATION) status = corvane_smi_create_observer(&observer);
  for (Py_ssize_t i = 0; i < loops && status == 0; ++i) {
    status = native_once(kind, handle, observer, &out);
  }
  if (observer != NULL) (void)corvane_smi_destroy_observer(&observer);
  if (status != 0) {
    PyErr_Format(PyExc_RuntimeError, "native %s failed with status %u", kind_name, status);
    return NULL;
  }
  switch (kind) {
    case NATIVE_CORE_UTILIZATION:
      return PyLong_FromUnsignedLong(out.utilization.count);
    case NATIVE_DEVICE_FILES:
      return PyLong_FromUnsignedLong(out.files.count);
    case NATIVE_LIST_DEVICES:
      return PyLong_FromUnsignedLong(out.handles.count);
    default:
      return PyLong_FromLong(1);
  }
}

/* ---- Each native function alone ---- */

/* The native functions, numbered in the order of the list. */
enum {
#define FLOOR_INDEX(name, subject, method, output, parameters, arguments) FUNCTION_##name,
  CORVANE_SMI_FUNCTIONS(FLOOR_INDEX)
#undef FLOOR_INDEX
      FUNCTION_COUNT
};
static const char* const function_names[] = {
#define FLOOR_NAME(name, subject, method, output, parameters, arguments) #name,
    CORVANE_SMI_FUNCTIONS(FLOOR_NAME)
#undef FLOOR_NAME
};

/* The output of every call, larger than any function's (checked against the simulator's sizes). */
static _Alignas(8) unsigned char function_out[1 << 16];

/* The host's functions each need a call of their own: an observer made is destroyed again, so
 * destroy_observer is timed with create_observer. */
static corvane_smi_status_t host_init(void) { return corvane_smi_init(); }
static corvane_smi_status_t host_get_driver_info(void) {
  return corvane_smi_get_driver_info((corvane_smi_version_info_t*)function_out);
}
static corvane_smi_status_t host_create_observer(void) {
  corvane_smi_observer_t made = NULL;
  corvane_smi_status_t status = corvane_smi_create_observer(&made);
  return status != 0 ? status : corvane_smi_destroy_observer(&made);
}
static corvane_smi_status_t host_get_device_handles(void) {
  return corvane_smi_get_device_handles((corvane_smi_device_handles_t*)function_out);
}
#define host_destroy_observer host_create_observer

/* A call of the function `which`; those about a card take the arguments the list names. */
static corvane_smi_status_t call_function(int which, corvane_smi_handle_t handle,
                                          corvane_smi_handle_t peer,
                                          corvane_smi_observer_t observer) {
  const uint32_t profile = CORVANE_SMI_GOVERNOR_PERFORMANCE;
  void* const out = function_out;
#define FLOOR_CALL_host(name, arguments) return host_##name();
#define FLOOR_CALL_card(name, arguments) return corvane_smi_##name arguments;
#define FLOOR_CALL_pair FLOOR_CALL_card
#define FLOOR_CALL_observed FLOOR_CALL_card
#define FLOOR_CALL(name, subject, method, output, parameters, arguments) \
  case FUNCTION_##name:                                                  \
    FLOOR_CALL_##subject(name, arguments)
  switch (which) { CORVANE_SMI_FUNCTIONS(FLOOR_CALL) }
#undef FLOOR_CALL
  (void)handle, (void)peer, (void)observer, (void)profile, (void)out;
  return UINT32_MAX;
}

/* function(name, handle, peer, loops): `loops` calls of one native function, as bare as a caller
 * can make them (no zero-fill), for the library's own cost. Raises if any call failed. */
static PyObject* function(PyObject* module, PyObject* args) {
  (void)module;
  const char* name;
  unsigned int handle, peer;
  Py_ssize_t loops;
  if (!PyArg_ParseTuple(args, "sIIn", &name, &handle, &peer, &loops)) return NULL;
  int which = -1;
  for (int k = 0; k < FUNCTION_COUNT; ++k) {
    if (strcmp(function_names[k], name) == 0) which = k;
  }
  if (which < 0) {
    PyErr_Format(PyExc_ValueError, "no timed native function %s", name);
    return NULL;
  }
  char full[96];
  snprintf(full, sizeof full, "corvane_smi_%s", name);
  if (corvane_sim_output_size(full) > (int64_t)sizeof function_out) {
    PyErr_Format(PyExc_ValueError, "the output of %s is larger than the floor's", name);
    return NULL;
  }
  corvane_smi_observer_t observer = NULL;
  corvane_smi_status_t status = corvane_smi_create_observer(&observer);
  for (Py_ssize_t i = 0; i < loops && status == 0; ++i) {
    status = call_function(which, handle, peer, observer);
  }
  if (observer != NULL) (void)corvane_smi_destroy_observer(&observer);
  if (status != 0) {
    PyErr_Format(PyExc_RuntimeError, "%s failed with status %u", name, status);
    return NULL;
  }
  Py_RETURN_NONE;
}

/* handles(): the handles the library enumerates. */
static PyObject* handles(PyObject* module, PyObject* unused) {
  (void)module;
  (void)unused;
  corvane_smi_device_handles_t record;
  memset(&record, 0, sizeof record);
  const corvane_smi_status_t status = corvane_smi_get_device_handles(&record);
  if (status != 0) {
    PyErr_Format(PyExc_RuntimeError, "get_device_handles failed with status %u", status);
    return NULL;
  }
  if (record.count > CORVANE_SMI_MAX_DEVICES) {
    PyErr_SetString(PyExc_RuntimeError, "handle count past capacity");
    return NULL;
  }
  PyObject* list = PyList_New(record.count);
  if (list == NULL) return NULL;
  for (uint32_t i = 0; i < record.count; ++i) {
    PyObject* handle = PyLong_FromUnsignedLong(record.handles[i]);
    if (handle == NULL) {
      Py_DECREF(list);
      return NULL;
    }
    PyList_SET_ITEM(list, i, handle);
  }
  return list;
}

/* dispatch(handle, loops, direct): `loops` power queries through the bundled library's exported
 * function, which forwards to the library that serves, or, when `direct`, straight into the
 * simulator's own function. The difference is what forwarding adds to each native call. */
static PyObject* dispatch(PyObject* module, PyObject* args) {
  (void)module;
  unsigned int handle;
  Py_ssize_t loops;
  int direct;
  if (!PyArg_ParseTuple(args, "Inp", &handle, &loops, &direct)) return NULL;
  corvane_smi_status_t (*query)(corvane_smi_handle_t, double*) =
      direct ? corvane_sim_functions()->get_device_power_consumption
             : corvane_smi_get_device_power_consumption;
  corvane_smi_status_t status = 0;
  double power = 0;
  for (Py_ssize_t i = 0; i < loops && status == 0; ++i) {
    power = 0;
    status = query(handle, &power);
  }
  if (status != 0) {
    PyErr_Format(PyExc_RuntimeError, "power query failed with status %u", status);
    return NULL;
  }
  return PyFloat_FromDouble(power);
}

static PyMethodDef module_methods[] = {
    {"native", native, METH_VARARGS, NULL},
    {"dispatch", dispatch, METH_VARARGS, NULL},
    {"function", function, METH_VARARGS, NULL},
    {"handles", handles, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corvane_floor", NULL, -1, module_methods, NULL, NULL, NULL, NULL,
};

static int add_type(PyObject* module, PyType_Spec* shape, PyTypeObject** out, const char* name) {
  *out = (PyTypeObject*)PyType_FromSpec(shape);
  if (*out == NULL) return -1;
  Py_INCREF(*out);
  if (PyModule_AddObject(module, name, (PyObject*)*out) < 0) {
    Py_DECREF(*out);
    return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit__corvane_floor(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == NULL) return NULL;
  if (add_type(module, &item_shape, &item_type, "Item") < 0 ||
      add_type(module, &enum_shape, &enum_type, "Enum") < 0 ||
      add_type(module, &record_shape, &record_type, "Record") < 0 ||
      add_type(module, &device_shape, &device_type, "Device") < 0 ||
      add_type(module, &large_shape, &large_type, "Large") < 0 ||
      add_type(module, &entry_shape, &entry_type, "Entry") < 0) {
    Py_DECREF(module);
    return NULL;
  }
  /* Members as class attributes, like the module's enumerations. */
  static const char* const members[] = {"Tavrin", "Kivo", "KivoMax", "KivoS"};
  for (long i = 0; i < 4; ++i) {
    PyObject* member = new_item(enum_type, i);
    if (member == NULL || PyObject_SetAttrString((PyObject*)enum_type, members[i], member) < 0) {
      Py_XDECREF(member);
      Py_DECREF(module);
      return NULL;
    }
    Py_DECREF(member);
  }
  return module;
}
