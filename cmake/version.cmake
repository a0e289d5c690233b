# The package's version, read from pyproject.toml, the one place it is written. Sets
# CORVANE_SMI_PY_VERSION.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml" CORVANE_SMI_PY_VERSION
     REGEX "^version = \"[^\"]+\"$" LIMIT_COUNT 1)
string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" CORVANE_SMI_PY_VERSION
       "${CORVANE_SMI_PY_VERSION}")
if(NOT CORVANE_SMI_PY_VERSION)
  message(FATAL_ERROR "no 'version = \"...\"' line in pyproject.toml")
endif()
