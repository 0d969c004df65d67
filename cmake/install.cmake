# What `cmake --install` puts where, the packages that let other projects find the library, the
# manual pages and the Debian package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Before 1.0 any minor release may change the interface, so the soname carries the minor number.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(CORVAFIT_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(CORVAFIT_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The library for other programs: static by default, shared under -DBUILD_SHARED_LIBS=ON, made of
# the objects the programs use. Its users include <corvafit/svm.h>.
add_library(corvafit_svm $<TARGET_OBJECTS:svm_objects>)
set_target_properties(corvafit_svm PROPERTIES
  OUTPUT_NAME corvafit
  EXPORT_NAME svm
  VERSION ${PROJECT_VERSION}
  SOVERSION ${CORVAFIT_SOVERSION})
target_include_directories(corvafit_svm INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(corvafit_svm INTERFACE cxx_std_11)
add_library(corvafit::svm ALIAS corvafit_svm)

# The header needs no OpenMP, only the link does.
set(CORVAFIT_USES_OPENMP OFF)
get_target_property(svm_dependencies svm_objects INTERFACE_LINK_LIBRARIES)
if(OpenMP::OpenMP_CXX IN_LIST svm_dependencies)
  set(CORVAFIT_USES_OPENMP ON)
  target_link_libraries(corvafit_svm PRIVATE OpenMP::OpenMP_CXX)
endif()

set(corvafit_programs corvafit corvafit-predict corvafit-scale)
foreach(optional corvafit-grid corvafit-convert corvafit-local corvafit-export)
  if(TARGET ${optional})
    list(APPEND corvafit_programs ${optional})
  endif()
endforeach()

# The MPI programs keep the plain programs' names in the build tree (build/mpi/); installed beside
# the plain ones they take a suffix.
set(corvafit_mpi_programs "")
if(TARGET corvafit_mpi_trainer AND TARGET corvafit_mpi_grid)
  install(PROGRAMS $<TARGET_FILE:corvafit_mpi_trainer> DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME corvafit-mpi COMPONENT programs)
  install(PROGRAMS $<TARGET_FILE:corvafit_mpi_grid> DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME corvafit-grid-mpi COMPONENT programs)
  list(APPEND corvafit_mpi_programs corvafit-mpi corvafit-grid-mpi)
endif()

# Components: programs (with their manual pages), library (the shared object) and development
# (header, archive or link name, CMake and pkg-config files). The Debian package holds all three;
# the library and development components need nothing but the library built.
install(TARGETS ${corvafit_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT programs)
install(TARGETS corvafit_svm EXPORT corvafit_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development)
install(FILES svm/include/corvafit/svm.h svm/include/corvafit/support.h
  ${PROJECT_BINARY_DIR}/include/corvafit/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvafit COMPONENT development)

set(corvafit_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/corvafit)
install(EXPORT corvafit_targets NAMESPACE corvafit:: FILE corvafitTargets.cmake
  DESTINATION ${corvafit_cmake_dir} COMPONENT development)
set(CORVAFIT_C_USES_PROTOBUF OFF)
if(CORVAFIT_C_API AND TARGET corvafit_export AND NOT BUILD_SHARED_LIBS)
  set(CORVAFIT_C_USES_PROTOBUF ON)
endif()
configure_package_config_file(cmake/corvafitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvafitConfig.cmake INSTALL_DESTINATION ${corvafit_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvafitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvafitConfig.cmake
  ${PROJECT_BINARY_DIR}/corvafitConfigVersion.cmake DESTINATION ${corvafit_cmake_dir}
  COMPONENT development)

# pkg-config: the paths are relative to the .pc file, so one file serves every prefix.
get_target_property(corvafit_library_type corvafit_svm TYPE)
set(CORVAFIT_PC_LIBS "")
set(CORVAFIT_PC_LIBS_PRIVATE "")
if(CORVAFIT_USES_OPENMP)
  if(corvafit_library_type STREQUAL "STATIC_LIBRARY")
    set(CORVAFIT_PC_LIBS " ${OpenMP_CXX_FLAGS}")
  else()
    set(CORVAFIT_PC_LIBS_PRIVATE "${OpenMP_CXX_FLAGS}")
  endif()
endif()
file(RELATIVE_PATH CORVAFIT_PC_PREFIX_FROM_PC
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" CORVAFIT_PC_PREFIX_FROM_PC "${CORVAFIT_PC_PREFIX_FROM_PC}")
configure_file(cmake/corvafit.pc.in ${PROJECT_BINARY_DIR}/corvafit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvafit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# One manual page per program, each pointing to the others, installed compressed as Debian does.
find_program(CORVAFIT_GZIP gzip)
set(corvafit_man_pages "")
set(corvafit_compressed_pages "")
foreach(program ${corvafit_programs} ${corvafit_mpi_programs})
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${program}.1.in)
    list(APPEND corvafit_man_pages ${program})
  else()
    message(WARNING "${program} has no manual page: man/${program}.1.in is missing")
  endif()
endforeach()
foreach(page ${corvafit_man_pages})
  set(see_also "")
  foreach(other ${corvafit_man_pages})
    if(NOT other STREQUAL page)
      string(REPLACE "-" "\\-" other_roff ${other})
      list(APPEND see_also ".BR ${other_roff} (1)")
    endif()
  endforeach()
  list(JOIN see_also ",\n" CORVAFIT_MAN_SEE_ALSO)
  # Ragged right: a justified list of long names gapes.
  string(PREPEND CORVAFIT_MAN_SEE_ALSO ".ad l\n")
  set(roff ${PROJECT_BINARY_DIR}/man/${page}.1)
  configure_file(man/${page}.1.in ${roff} @ONLY)
  set(installed ${roff})
  if(CORVAFIT_GZIP)
    set(installed ${roff}.gz)
    add_custom_command(OUTPUT ${installed} COMMAND ${CORVAFIT_GZIP} -9nkf ${roff} DEPENDS ${roff}
      VERBATIM)
    list(APPEND corvafit_compressed_pages ${installed})
  endif()
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endforeach()
add_custom_target(corvafit_man_pages ALL DEPENDS ${corvafit_compressed_pages})

# cpack -G DEB: the programs, the manual pages, the library with its header and packages.
set(CPACK_PACKAGE_NAME corvafit)
set(CPACK_PACKAGE_VENDOR "corvafit developers")
set(CPACK_PACKAGE_CONTACT "corvafit developers <corvafit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "support vector machine trainer with neighbourhood-local cross-validation")
set(CPACK_PACKAGE_DESCRIPTION
  "corvafit trains support vector machines (C-SVC, nu-SVC, one-class SVM, epsilon-SVR,\n\
nu-SVR) from sparse text files, predicts with the models and cross-validates with local\n\
models trained on each held-out instance's nearest neighbours. The package holds the\n\
programs, their manual pages and the C++ library with its header, CMake and pkg-config files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)

if(CORVAFIT_TESTS)
  # The installation as its users meet it (tests/downstream/check_install.sh). A downstream build
  # needs no flag, except against the sanitizer build's library: then it gets the project's own.
  set(check_flags "")
  set(check_cmake_args "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCORVAFIT_OPENMP=${CORVAFIT_OPENMP}")
  if(CORVAFIT_SANITIZE)
    get_directory_property(project_compile_options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
    list(JOIN project_compile_options " " check_flags)
    string(APPEND check_cmake_args " -DCORVAFIT_SANITIZE=ON")
  endif()
  set(check_script ${PROJECT_SOURCE_DIR}/tests/downstream/check_install.sh)
  add_test(NAME install_man_pages COMMAND ${check_script} man ${PROJECT_BINARY_DIR})
  add_test(NAME install_downstream COMMAND ${check_script} install ${PROJECT_BINARY_DIR}
    ${PROJECT_SOURCE_DIR} $<TARGET_FILE_NAME:corvafit_svm>)
  add_test(NAME install_downstream_shared
    COMMAND ${check_script} shared ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  add_test(NAME install_debian_package
    COMMAND ${check_script} package ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
  # The installed MPI programs leave Open MPI's allocations to the end of the process.
  set_tests_properties(install_man_pages install_downstream install_downstream_shared
    install_debian_package PROPERTIES
    ENVIRONMENT "CORVAFIT_CHECK_FLAGS=${check_flags};CORVAFIT_CHECK_CMAKE_ARGS=${check_cmake_args};ASAN_OPTIONS=detect_leaks=0"
    TIMEOUT 300 SKIP_RETURN_CODE 77)
  set_tests_properties(install_downstream_shared PROPERTIES PROCESSORS 4)
endif()
