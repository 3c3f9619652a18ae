# Builds the Python side: the pybind11 modules over the C++ library, and one
# Cython extension module for every module of the package other than __init__.py.

# NumPy: its headers describe the ufunc objects whose float64 loops the engine binding calls.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
find_package(pybind11 CONFIG REQUIRED)

set(VARNEX_PKG_DIR ${PROJECT_SOURCE_DIR}/varnex_ts_libs)

# --- pybind11 modules -------------------------------------------------------
# Every file in cpp/bindings/<module>/ defines `void bind_<stem>(pybind11::module_&)`;
# the registry below calls them all, so adding a binding file needs no other edit.
# cpp/bindings/common/ is no module: its converters and error translation go into every module.
file(GLOB VARNEX_BINDINGS_COMMON CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cpp/bindings/common/*.cpp)
function(varnex_pybind_module name)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cpp/bindings/${name}/*.cpp)
  set(registry "")
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    string(APPEND registry "VARNEX_BINDING(${stem})\n")
  endforeach()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/${name})
  file(CONFIGURE OUTPUT ${gen_dir}/registry.inc CONTENT "${registry}")
  pybind11_add_module(_${name} MODULE ${PROJECT_SOURCE_DIR}/cpp/bindings/module_main.cpp
                      ${VARNEX_BINDINGS_COMMON} ${sources})
  target_compile_definitions(_${name} PRIVATE VARNEX_MODULE_NAME=_${name})
  target_include_directories(_${name} PRIVATE ${gen_dir} ${PROJECT_SOURCE_DIR}/cpp/bindings)
  target_include_directories(_${name} SYSTEM PRIVATE ${Python_NumPy_INCLUDE_DIRS})
  target_link_libraries(_${name} PRIVATE varnex_core varnex_warnings)
  install(TARGETS _${name} LIBRARY DESTINATION varnex_ts_libs)
endfunction()

file(GLOB binding_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/cpp/bindings/*)
foreach(dir IN LISTS binding_dirs)
  get_filename_component(mod ${dir} NAME)
  if(IS_DIRECTORY ${dir} AND NOT mod STREQUAL "common")
    varnex_pybind_module(${mod})
  endif()
endforeach()

# --- Cython modules ---------------------------------------------------------
# Annotations are not taken as C types, so compiled modules accept what the same Python code accepts
# (None for a `str` parameter, a subclass for a `list` one).
find_program(CYTHON_EXECUTABLE NAMES cython cython3 REQUIRED)

# One extension module named `dotted` from the Python file `src`, installed into `dest`.
function(varnex_cython_module src dotted stem out_dir dest)
  string(REPLACE "." "_" target cy_${dotted})
  set(cpp_out ${CMAKE_CURRENT_BINARY_DIR}/cython/${dotted}.cpp)
  add_custom_command(
    OUTPUT ${cpp_out}
    COMMAND ${CYTHON_EXECUTABLE} --cplus -3 -X binding=True -X annotation_typing=False
            --module-name ${dotted} -o ${cpp_out} ${src}
    DEPENDS ${src}
    COMMENT "Cython ${dotted}"
    VERBATIM)
  Python_add_library(${target} MODULE WITH_SOABI ${cpp_out})
  # Modules of different packages may share a file name: each is built in its own package folder.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} PREFIX ""
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/modules/${out_dir})
  # Generated code: optimised lightly (the numeric work lives in the C++ kernels) and
  # not held to our warning rules.
  target_compile_options(${target} PRIVATE -O1 -w)
  install(TARGETS ${target} LIBRARY DESTINATION ${dest})
endfunction()

file(GLOB_RECURSE py_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${VARNEX_PKG_DIR}/*.py)
foreach(rel IN LISTS py_sources)
  get_filename_component(stem ${rel} NAME_WE)
  get_filename_component(rel_dir ${rel} DIRECTORY)
  if(stem STREQUAL "__init__")
    install(FILES ${PROJECT_SOURCE_DIR}/${rel} DESTINATION ${rel_dir})
    continue()
  endif()
  string(REPLACE "/" "." dotted_pkg ${rel_dir})
  varnex_cython_module(${PROJECT_SOURCE_DIR}/${rel} ${dotted_pkg}.${stem} ${stem} ${rel_dir} ${rel_dir})
endforeach()

# Top-level modules installed beside the package (outside modules that the example application
# imports by their own names).
file(GLOB top_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/toplevel_modules/*.py)
foreach(src IN LISTS top_sources)
  get_filename_component(stem ${src} NAME_WE)
  varnex_cython_module(${src} ${stem} ${stem} _toplevel .)
endforeach()

# Top-level packages beside the package (the operator library stand-in `pellis`): one folder each
# under toplevel_modules/, compiled like the package's own modules.
file(GLOB_RECURSE top_pkg_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/toplevel_modules
     ${PROJECT_SOURCE_DIR}/toplevel_modules/*/*.py)
foreach(rel IN LISTS top_pkg_sources)
  get_filename_component(stem ${rel} NAME_WE)
  get_filename_component(rel_dir ${rel} DIRECTORY)
  set(src ${PROJECT_SOURCE_DIR}/toplevel_modules/${rel})
  if(stem STREQUAL "__init__")
    install(FILES ${src} DESTINATION ${rel_dir})
    continue()
  endif()
  string(REPLACE "/" "." dotted_pkg ${rel_dir})
  varnex_cython_module(${src} ${dotted_pkg}.${stem} ${stem} _toplevel/${rel_dir} ${rel_dir})
endforeach()

# Package data (message catalogues, bundled data sets).
install(DIRECTORY ${VARNEX_PKG_DIR}/ DESTINATION varnex_ts_libs
        FILES_MATCHING PATTERN "*.json" PATTERN "*.csv"
        PATTERN "__pycache__" EXCLUDE)
