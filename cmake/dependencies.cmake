include(GNUInstallDirs)
# What the libraries need; pushstatsConfig.cmake finds the same again for its users.
find_package(bson-1.0 1.23 REQUIRED)
find_package(mongoc-1.0 1.23 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
# DocMap, in pushstats/common/value.h: an insertion-ordered hash map (header only).
find_package(tsl-ordered-map REQUIRED)
# Fault logs print source file and line of each frame through the packaged
# Boost.Stacktrace backend built on libbacktrace.
find_package(Boost 1.81 REQUIRED COMPONENTS stacktrace_backtrace)

# pushstats_library(NAME sources...): target pushstats_NAME, imported by users as
# pushstats::NAME, with its headers in lib/NAME/include/pushstats/NAME/.
function(pushstats_library name)
  set(target pushstats_${name})
  add_library(${target} ${ARGN})
  add_library(pushstats::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME pushstats_${name}
                        POSITION_INDEPENDENT_CODE ON)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
