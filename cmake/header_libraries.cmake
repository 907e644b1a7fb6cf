# What the one-file programs share: spdlog, fmt and nlohmann/json are Debian's headers, used
# header-only, so no shared library of theirs is needed at run time.
set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(library spdlog fmt nlohmann)
  file(CREATE_LINK /usr/include/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()
add_library(corvell_header_libraries INTERFACE)
target_include_directories(corvell_header_libraries SYSTEM INTERFACE ${host_headers})
target_compile_definitions(corvell_header_libraries INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
add_library(spdlog::spdlog ALIAS corvell_header_libraries)
add_library(nlohmann_json::nlohmann_json ALIAS corvell_header_libraries)
