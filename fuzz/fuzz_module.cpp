// Fuzzes the extension module's decoders in an embedded interpreter: the module and the binding
// are linked into this program together with the fuzzing double, and drive_module.py calls every
// function and method once per input and checks each result against the double's bytes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_double.hpp"

extern "C" PyObject* PyInit_corvane_smi_py(void);

namespace {

PyObject* drive = nullptr;

[[noreturn]] void die(const char* what) {
  fuzz_double::restore_stderr();
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  std::fprintf(stderr, "fuzz_module: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// fuzz_double.last(name): (status, output bytes) of the latest call of a native function, or
// None if it was not called during this input.
PyObject* last_call(PyObject* /*module*/, PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) return nullptr;
  const int fn = fuzz_double::find(std::string_view(text, static_cast<std::size_t>(size)));
  if (fn < 0) {
    PyErr_Format(PyExc_KeyError, "no native function %R", name);
    return nullptr;
  }
  const auto& call = fuzz_double::last(static_cast<fuzz_double::Fn>(fn));
  if (!call.called) Py_RETURN_NONE;
  return Py_BuildValue("(ky#)", static_cast<unsigned long>(call.status), call.output.data(),
                       static_cast<Py_ssize_t>(call.output.size()));
}

PyObject* observers_alive(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyLong_FromSize_t(fuzz_double::observers_alive());
}

PyMethodDef double_methods[] = {
    {"last", &last_call, METH_O, nullptr},
    {"observers_alive", &observers_alive, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef double_module = {PyModuleDef_HEAD_INIT,
                             "fuzz_double",
                             nullptr,
                             -1,
                             double_methods,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

PyObject* init_double() { return PyModule_Create(&double_module); }

void check(PyStatus status) {
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (PyImport_AppendInittab("corvane_smi_py", &PyInit_corvane_smi_py) != 0 ||
      PyImport_AppendInittab("fuzz_double", &init_double) != 0) {
    die("cannot register the built-in modules");
  }
  // The system allocator, so that ASan sees the bounds of every object (and of each record
  // inside one); pymalloc would hide an overrun inside its pools.
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  check(Py_PreInitialize(&preconfig));

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer's own
  check(Py_InitializeFromConfig(&config));
  PyConfig_Clear(&config);

  // The driver sits in the source tree; CORVANE_FUZZ_DRIVER_DIR is set by the build.
  const char* dir = std::getenv("CORVANE_FUZZ_DRIVER_DIR");
  if (dir == nullptr) dir = CORVANE_FUZZ_DRIVER_DIR;
  PyObject* path = PySys_GetObject("path");
  PyObject* entry = PyUnicode_DecodeFSDefault(dir);
  if (path == nullptr || entry == nullptr || PyList_Insert(path, 0, entry) != 0) {
    die("cannot put the driver on sys.path");
  }
  Py_DECREF(entry);
  PyObject* driver = PyImport_ImportModule("drive_module");
  if (driver == nullptr) die("cannot import drive_module");
  drive = PyObject_GetAttrString(driver, "drive");
  Py_DECREF(driver);
  if (drive == nullptr) die("drive_module has no drive()");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_double::begin(std::span<const std::uint8_t>(data, size));
  PyObject* result = PyObject_CallNoArgs(drive);
  if (result == nullptr) die("drive() raised");
  Py_DECREF(result);
  // A reference cycle through a traceback may hold a device until the collector runs; only a
  // device that survives it is a leak.
  if (fuzz_double::observers_alive() != 0) PyGC_Collect();
  fuzz_double::end();
  return 0;
}
