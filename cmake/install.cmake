# cmake --install: the three libraries, their headers under include/pushstats/ (with
# pushstats/version.h), the CMake package pushstats (targets pushstats::common, ::date,
# ::mongodb) and the pkg-config file pushstats.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PUSHSTATS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pushstats)
install(TARGETS pushstats_common pushstats_date pushstats_mongodb EXPORT pushstatsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(lib common date mongodb)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(FILES ${PUSHSTATS_GENERATED_INCLUDE_DIR}/pushstats/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pushstats)
# DocMap's insertion-ordered map, header-only: the headers the libraries were built with,
# where the public headers include them.
install(DIRECTORY ${PUSHSTATS_GENERATED_INCLUDE_DIR}/pushstats/third_party
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pushstats)

# The CMake package. Its version file lets any 2.x satisfy a request for 2.0: a change a
# caller can see raises the major version.
install(EXPORT pushstatsTargets NAMESPACE pushstats:: DESTINATION ${PUSHSTATS_CMAKE_DIR})
if(BUILD_SHARED_LIBS)
  set(PUSHSTATS_STATIC OFF)
else()
  set(PUSHSTATS_STATIC ON)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pushstatsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/pushstatsConfig.cmake
                              INSTALL_DESTINATION ${PUSHSTATS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pushstatsConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pushstatsConfig.cmake
              ${PROJECT_BINARY_DIR}/pushstatsConfigVersion.cmake
        DESTINATION ${PUSHSTATS_CMAKE_DIR})

# pushstats.pc, for builds without CMake (a plain compiler line, Meson). Requires names the
# packages of what the public headers include and the libraries call (libmongoc, libbson,
# {fmt}); tsl::ordered_map's headers are installed with ours. The static libraries' own
# dependencies go into Libs, not Libs.private: `pkg-config --libs` without --static leaves
# Libs.private out, and a static library's dependencies are needed on every link line.

get_target_property(boost_stacktrace Boost::stacktrace_backtrace LOCATION)
get_filename_component(boost_libdir "${boost_stacktrace}" DIRECTORY)
set(private_libs "")
if(NOT boost_libdir MATCHES "^(/usr)?/lib(64)?(/${CMAKE_LIBRARY_ARCHITECTURE})?$")
  string(APPEND private_libs "-L${boost_libdir} ")
endif()
string(APPEND private_libs "-lboost_stacktrace_backtrace")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND private_libs " -l${lib}")
endforeach()
if(PUSHSTATS_STATIC)
  set(PUSHSTATS_PC_LIBS " ${private_libs}")
  set(PUSHSTATS_PC_LIBS_PRIVATE "")
else()
  set(PUSHSTATS_PC_LIBS "")
  set(PUSHSTATS_PC_LIBS_PRIVATE "${private_libs}")
endif()
# Instrumented libraries need the sanitizer runtime on the link line.
if(PUSHSTATS_SANITIZE)
  string(APPEND PUSHSTATS_PC_LIBS " -fsanitize=${PUSHSTATS_SANITIZE}")
endif()
foreach(dir LIB INCLUDE)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}DIR}")
    set(PUSHSTATS_PC_${dir}DIR "${CMAKE_INSTALL_${dir}DIR}")
  else()
    set(PUSHSTATS_PC_${dir}DIR "\${prefix}/${CMAKE_INSTALL_${dir}DIR}")
  endif()
endforeach()
# The prefix is the one of `cmake --install --prefix P`, known at install time only.
set(PUSHSTATS_PC_PREFIX "@PUSHSTATS_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/pushstats.pc.in ${PROJECT_BINARY_DIR}/pushstats.pc.in @ONLY)
install(CODE "
  set(pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  set(PUSHSTATS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/pushstats.pc.in\" \"${PROJECT_BINARY_DIR}/install/pushstats.pc\" @ONLY)
  cmake_path(ABSOLUTE_PATH pc_dir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
  file(INSTALL DESTINATION \"\${pc_dir}\" TYPE FILE FILES \"${PROJECT_BINARY_DIR}/install/pushstats.pc\")
")
