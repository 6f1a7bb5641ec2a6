# The version of this build, held in one place: VKCM_VERSION when a release
# build names one, else the project's version. Kept in the cache for the
# scripts that read it (scripts/make-release.sh, tests/e2e/fixture.py):
#   VKCM_BUILD_VERSION  the version the programs report
#   VKCM_NEXT_VERSION   one patch level up: the version of the test build
#                       that the demo and the end-to-end tests publish as
#                       the self-update's release
if(VKCM_VERSION)
  set(vkcm_build_version "${VKCM_VERSION}")
else()
  set(vkcm_build_version "${PROJECT_VERSION}")
endif()
if(NOT vkcm_build_version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "VKCM_VERSION \"${vkcm_build_version}\" is not a version of the form MAJOR.MINOR.PATCH")
endif()
math(EXPR vkcm_next_patch "${CMAKE_MATCH_3} + 1")
set(VKCM_BUILD_VERSION "${vkcm_build_version}" CACHE INTERNAL "the version the programs report")
set(VKCM_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${vkcm_next_patch}" CACHE INTERNAL
    "the version of the test build published as the demo's self-update release")

# vkcm_program_version(<target> <version>): compiles into the program <target>
# the one small translation unit that holds its version (build_version(),
# src/app/build_version.hpp). The file is rewritten only when the version
# changes, so another version recompiles it alone and relinks only <target>.
function(vkcm_program_version target version)
  set(VKCM_PROGRAM_VERSION "${version}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/build_version_${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/src/app/build_version.cpp.in" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()
