# The export's tests: every exported model through the onnx checker (Debian's python3-onnx, so
# Debian's interpreter) and ONNX Runtime for Node.js, which a set-up test installs into the build
# tree once.
find_program(CORVAFIT_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(CORVAFIT_NODE node)
if(NOT CORVAFIT_DEBIAN_PYTHON OR NOT CORVAFIT_NODE)
  message(WARNING "The export tests need /usr/bin/python3 with python3-onnx and Node.js "
    "(scripts/install-deps.sh): they are not registered")
  return()
endif()

set(onnxruntime_dir ${PROJECT_BINARY_DIR}/export/onnxruntime)
add_test(NAME export.onnxruntime_setup
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/export/setup_onnxruntime.sh
    ${CMAKE_CURRENT_SOURCE_DIR}/export ${onnxruntime_dir})
set_tests_properties(export.onnxruntime_setup PROPERTIES FIXTURES_SETUP onnxruntime TIMEOUT 600)

file(GLOB export_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/export/test_*.py)
foreach(test_file ${export_tests})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME export.${test_name}
    COMMAND ${CORVAFIT_DEBIAN_PYTHON} -m unittest -v ${test_name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/export)
  set_tests_properties(export.${test_name} PROPERTIES
    FIXTURES_REQUIRED onnxruntime
    TIMEOUT 1200
    ENVIRONMENT "NODE_PATH=${onnxruntime_dir}/node_modules;CORVAFIT_EXPORT_BIN=$<TARGET_FILE:corvafit-export>;CORVAFIT_BIN=$<TARGET_FILE:corvafit>;CORVAFIT_PREDICT_BIN=$<TARGET_FILE:corvafit-predict>;CORVAFIT_DATA_DIR=${CORVAFIT_DATA_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
