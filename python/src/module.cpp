// The module entry: registration of the functions and classes, and the three module functions.
#include <atomic>

#include "corvane_smi/lib.hpp"
#include "methods.hpp"

namespace corvane_smi_py {
namespace {

// The package's version, from pyproject.toml (the build defines it).
constexpr const char* kVersion = CORVANE_SMI_PY_VERSION;

PyMethodDef init_def = module_function<&smi::init, "init", "Initialize Corvane SMI library.">();
PyMethodDef list_devices_def =
    module_function<&smi::list_devices, "list_devices",
                    ":return: Return a list of Corvane NPU devices in the system.\n"
                    ":rtype: List[:class:`~corvane_smi_py.Device`]">();
PyMethodDef driver_info_def =
    module_function<&smi::driver_info, "driver_info",
                    ":return: Return a driver information of the device.\n"
                    ":rtype: :class:`~corvane_smi_py.VersionInfo`">();

// One row of the module's contents, in registration order (also the order of __all__).
struct Registration {
  const char* name;
  PyMethodDef* function = nullptr;
  PyTypeObject* (*type)() = nullptr;
};

const Registration kRegistrations[] = {
    {"init", &init_def},
    {"list_devices", &list_devices_def},
    {"driver_info", &driver_info_def},
// clang-format off
#define CORVANE_SMI_REGISTER_CLASS(Name, Value, Model) {#Name, nullptr, &Name##Py::type},
    CORVANE_SMI_PY_CLASSES(CORVANE_SMI_REGISTER_CLASS)
#undef CORVANE_SMI_REGISTER_CLASS
    // clang-format on
    {"__version__"},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "corvane_smi_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A second interpreter would share our process-wide type objects; it is refused.
std::atomic<std::int64_t> recorded_interpreter{-1};
PyObject* cached_module = nullptr;

// Appends `name` to the module's __all__ (made on first use) and sets the attribute.
bool add_name(PyObject* module, PyObject* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "the module's __all__ is not a list");
    return false;
  }
  return PyList_Append(all.get(), name) == 0 && PyObject_SetAttr(module, name, value) == 0;
}

bool register_row(PyObject* module, const Registration& row) {
  if (row.function != nullptr) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref function(PyCFunction_NewEx(row.function, module, module_name.get()));
    if (!function) return false;
    Ref name(PyObject_GetAttrString(function.get(), "__name__"));
    return name && add_name(module, name.get(), function.get());
  }
  Ref name(PyUnicode_FromString(row.name));
  if (!name) return false;
  if (row.type != nullptr) {
    PyTypeObject* type = row.type();
    return type != nullptr && add_name(module, name.get(), reinterpret_cast<PyObject*>(type));
  }
  Ref version(PyUnicode_FromString(kVersion));
  return version && add_name(module, name.get(), version.get());
}

PyObject* refuse_sub_interpreter() {
  PyErr_SetString(PyExc_ImportError,
                  "corvane_smi_py does not support sub-interpreters: it can be imported in one "
                  "interpreter per process");
  return nullptr;
}

// Python 3.12 runs the entry point of a single-phase module in an isolated sub-interpreter and
// refuses the module only afterwards. Such an import is refused here before it is recorded, so
// that it does not lock the main interpreter out. Later versions refuse before the entry point
// runs; earlier ones accept the module.
bool refuses_single_phase_modules([[maybe_unused]] PyInterpreterState* interpreter) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  return interpreter != PyInterpreterState_Main() &&
         _PyInterpreterState_HasFeature(interpreter, Py_RTFLAGS_MULTI_INTERP_EXTENSIONS) != 0;
#else
  return false;
#endif
}

}  // namespace

// Registers the module's functions, classes and __version__ in table order; stops at the first
// failure with its error set.
int corvane_device_python(PyObject* module) {
  for (const Registration& row : kRegistrations) {
    if (!register_row(module, row)) return -1;
  }
  return 0;
}

}  // namespace corvane_smi_py

PyMODINIT_FUNC PyInit_corvane_smi_py(void) {
  using namespace corvane_smi_py;
  return guarded([]() -> PyObject* {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return nullptr;
    if (refuses_single_phase_modules(interpreter)) return refuse_sub_interpreter();
    std::int64_t expected = -1;
    if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      return refuse_sub_interpreter();
    }
    if (cached_module != nullptr) return new_ref(cached_module);
    Ref module(PyModule_Create2(&module_def, 1013));
    if (!module || corvane_device_python(module.get()) < 0) return nullptr;
    cached_module = new_ref(module.get());
    return module.release();
  });
}
