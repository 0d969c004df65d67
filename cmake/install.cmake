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
foreach(optional corvafit-grid corvafit-convert)
  if(TARGET ${optional})
    list(APPEND corvafit_programs ${optional})
  endif()
endforeach()

install(TARGETS ${corvafit_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS corvafit_svm EXPORT corvafit_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES svm/svm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvafit)

set(corvafit_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/corvafit)
install(EXPORT corvafit_targets NAMESPACE corvafit:: FILE corvafitTargets.cmake
  DESTINATION ${corvafit_cmake_dir})
configure_package_config_file(cmake/corvafitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvafitConfig.cmake INSTALL_DESTINATION ${corvafit_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvafitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvafitConfig.cmake
  ${PROJECT_BINARY_DIR}/corvafitConfigVersion.cmake DESTINATION ${corvafit_cmake_dir})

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
install(FILES ${PROJECT_BINARY_DIR}/corvafit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
