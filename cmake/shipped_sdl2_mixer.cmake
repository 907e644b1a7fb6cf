# The SDL2_mixer the program ships, for the builds that are not one-file programs: built static
# by scripts/build-sdl2-mixer into this build folder, with this build's compiler and
# sanitizers, against the system's SDL2. The development build, its suites and benchmarks and
# the fuzz targets so hear what a shop hears.
enable_language(C)
set(mixer_flags "-g -O2")
if(CORVELL_SANITIZE)
  string(APPEND mixer_flags " -fno-omit-frame-pointer -fsanitize=address,undefined"
                            " -fno-sanitize-recover=undefined")
endif()
if(CORVELL_FUZZ)
  string(APPEND mixer_flags " -fsanitize=fuzzer-no-link")
endif()
# A changed patch or recipe configures the build folder again, which builds the library anew.
# A new patch too: the build checks the folder's listing again.
file(GLOB mixer_patches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/patches/sdl2-mixer/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mixer_patches}
             ${PROJECT_SOURCE_DIR}/scripts/sdl2-mixer-source
             ${PROJECT_SOURCE_DIR}/scripts/build-sdl2-mixer)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-sdl2-mixer ${PROJECT_BINARY_DIR}/sdl2-mixer
          ${CMAKE_C_COMPILER} ${mixer_flags}
  OUTPUT_VARIABLE mixer_output
  RESULT_VARIABLE mixer_status)
if(NOT mixer_status EQUAL 0)
  message(FATAL_ERROR "scripts/build-sdl2-mixer failed (it needs root the first time, for apt)")
endif()
string(REGEX REPLACE ".*\n([^\n]+)\n$" "\\1" CORVELL_SDL2_MIXER "\n${mixer_output}")
message(STATUS "The shipped SDL2_mixer: ${CORVELL_SDL2_MIXER}")
unset(SDL2_mixer_DIR CACHE)  # a new source key or flags means a new folder
find_package(SDL2_mixer 2.8.1 EXACT REQUIRED CONFIG PATHS ${CORVELL_SDL2_MIXER}
             NO_DEFAULT_PATH)
add_library(corvell_sdl2_mixer INTERFACE)
target_link_libraries(corvell_sdl2_mixer INTERFACE SDL2_mixer::SDL2_mixer-static SDL2::SDL2)
