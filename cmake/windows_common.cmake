# What every Windows build shares: the header-only libraries; wide-character Windows calls; one
# file, with the GCC runtime and winpthreads linked in.
include(${CMAKE_CURRENT_LIST_DIR}/header_libraries.cmake)
target_compile_definitions(corvell_settings INTERFACE UNICODE _UNICODE)
target_link_options(corvell_settings INTERFACE -static)
