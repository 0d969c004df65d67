# The Python tests run with the interpreter the module was built for, on the package laid out in
# the build tree. Under the sanitizers the interpreter itself is not instrumented, so the runtime
# is preloaded, and Python's own allocations, which it never frees at exit, are not leaks.
set(corvafit_python_env
  PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}
  CORVAFIT_BIN=$<TARGET_FILE:corvafit>
  CORVAFIT_PREDICT_BIN=$<TARGET_FILE:corvafit-predict>
  CORVAFIT_LOCAL_BIN=$<TARGET_FILE:corvafit-local>
  CORVAFIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  CORVAFIT_DATA_DIR=${PROJECT_SOURCE_DIR}/../shared/data
  PYTHONDONTWRITEBYTECODE=1)
if(TARGET corvafit-export)
  list(APPEND corvafit_python_env CORVAFIT_EXPORT_BIN=$<TARGET_FILE:corvafit-export>)
endif()
if(CORVAFIT_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE corvafit_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE corvafit_ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND corvafit_python_env
    LD_PRELOAD=${corvafit_asan_runtime}:${corvafit_ubsan_runtime}
    ASAN_OPTIONS=detect_leaks=0
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
endif()

file(GLOB corvafit_python_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py)
foreach(test_file ${corvafit_python_tests})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME python.${test_name}
    COMMAND ${Python_EXECUTABLE} -m unittest -v ${test_name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set_tests_properties(python.${test_name} PROPERTIES ENVIRONMENT "${corvafit_python_env}")
endforeach()
