# The one-file program's libraries: static builds made by scripts/build-sdk, whose toolchain
# file names their folder (CORVELL_WINDOWS_SDK or CORVELL_LINUX_SDK).
find_package(SDL2 REQUIRED CONFIG)
find_package(SDL2_mixer REQUIRED CONFIG)
find_package(CURL REQUIRED CONFIG)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${CORVELL_WINDOWS_SDK}${CORVELL_LINUX_SDK})
find_package(OpenSSL 3 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
add_library(corvell_sdl2_mixer INTERFACE)
if(TARGET SDL2_mixer::SDL2_mixer-static)
  target_link_libraries(corvell_sdl2_mixer INTERFACE SDL2_mixer::SDL2_mixer-static)
else()
  target_link_libraries(corvell_sdl2_mixer INTERFACE SDL2_mixer::SDL2_mixer)
endif()
# libcrypto's own needs.
if(WIN32)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
else()
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
                                               ${CMAKE_DL_LIBS} pthread)
endif()
set(CORVELL_ONE_FILE_BUILD ON)
