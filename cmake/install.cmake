# cmake --install: the three libraries, their headers under include/pushstats/ and the
# CMake package pushstats (targets pushstats::common, ::date, ::mongodb).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PUSHSTATS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pushstats)
install(TARGETS pushstats_common pushstats_date pushstats_mongodb EXPORT pushstatsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(lib common date mongodb)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(EXPORT pushstatsTargets NAMESPACE pushstats:: DESTINATION ${PUSHSTATS_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pushstatsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/pushstatsConfig.cmake
                              INSTALL_DESTINATION ${PUSHSTATS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pushstatsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pushstatsConfig.cmake
              ${PROJECT_BINARY_DIR}/pushstatsConfigVersion.cmake
        DESTINATION ${PUSHSTATS_CMAKE_DIR})
