include(GNUInstallDirs)
# What the libraries need. pushstatsConfig.cmake asks its users again only for what the
# public headers name (libmongoc, libbson, {fmt}) and, for static libraries, for what their
# code links (Boost.Stacktrace); nlohmann-json stays inside, and tsl::ordered_map's headers
# are installed with the libraries' own.
find_package(bson-1.0 1.23 REQUIRED)
find_package(mongoc-1.0 1.23 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
# DocMap, in pushstats/common/value.h: an insertion-ordered hash map (header only).
find_package(tsl-ordered-map 1.0 REQUIRED)
# Fault logs print source file and line of each frame through the packaged
# Boost.Stacktrace backend built on libbacktrace.
find_package(Boost 1.81 REQUIRED COMPONENTS stacktrace_backtrace)
# The job's metrics (Prometheus text), through prometheus-cpp's serializer; the job only.
if(PUSHSTATS_BUILD_JOB)
  find_package(prometheus-cpp CONFIG REQUIRED)
endif()

# pushstats/version.h, the version of this project for its users' preprocessors.
set(PUSHSTATS_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)

# DocMap's insertion-ordered map (header-only, MIT) under a path of our own,
# pushstats/third_party/tsl/: the public headers include it there, in the build as once
# installed, so that no user gets a tsl/ folder of ours on the include path.
get_target_property(tsl_dirs tsl::ordered_map INTERFACE_INCLUDE_DIRECTORIES)
find_file(PUSHSTATS_TSL_ORDERED_MAP tsl/ordered_map.h PATHS ${tsl_dirs} NO_DEFAULT_PATH REQUIRED)
get_filename_component(tsl_dir "${PUSHSTATS_TSL_ORDERED_MAP}" DIRECTORY)
foreach(header ordered_map.h ordered_hash.h)
  configure_file(${tsl_dir}/${header} ${PUSHSTATS_GENERATED_INCLUDE_DIR}/pushstats/third_party/tsl/${header} COPYONLY)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
               ${PUSHSTATS_GENERATED_INCLUDE_DIR}/pushstats/version.h @ONLY)

# pushstats_library(NAME sources...): target pushstats_NAME, imported by users as
# pushstats::NAME, with its headers in lib/NAME/include/pushstats/NAME/ and
# pushstats/version.h.
function(pushstats_library name)
  set(target pushstats_${name})
  add_library(${target} ${ARGN})
  add_library(pushstats::${name} ALIAS ${target})
  # Shared libraries (BUILD_SHARED_LIBS) are named after the major version, which changes
  # whenever a caller could tell: libpushstats_NAME.so.3 -> libpushstats_NAME.so.3.0.0.
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME pushstats_${name}
                        POSITION_INDEPENDENT_CODE ON VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  # Installed shared libraries find each other where they lie (libpushstats_mongodb.so needs
  # libpushstats_common.so), whatever the prefix and whatever the program's own search path.
  if(BUILD_SHARED_LIBS)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN")
  endif()
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${PUSHSTATS_GENERATED_INCLUDE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Instrumented code calls into the sanitizer runtime: whatever links it links that too,
  # in this build, under add_subdirectory and from the installed package alike.
  if(PUSHSTATS_SANITIZE)
    target_link_options(${target} INTERFACE -fsanitize=${PUSHSTATS_SANITIZE})
  endif()
endfunction()
