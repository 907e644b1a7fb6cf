# The maker's public keys (CORVELL_UPDATE_KEYS), checked when the build is set up by the rule
# the program decodes them with (decode_keys and base64_decode in src/core/update/update_manifest.cpp):
# the text splits at blanks and ';', and each piece must be strict base64 (RFC 4648, with its
# '=' padding) of the 32 raw bytes of an Ed25519 key. The program leaves out a piece that is
# not, so a key cut short would build a program that trusts nothing and installs anything;
# here it stops the build instead. tests/core/update/update_keys_test.cpp holds both rules to
# one table of keys.
#
# Run as a script, it checks one value and says how many keys it holds:
#   cmake -DCORVELL_UPDATE_KEYS=KEY[;KEY...] -P cmake/update_keys.cmake

# Sets `out` to the number of bytes `text` decodes to as strict base64, or -1 when it is none.
function(_corvell_base64_bytes text out)
  set(${out} -1 PARENT_SCOPE)
  string(LENGTH "${text}" length)
  math(EXPR partial "${length} % 4")
  if(length EQUAL 0 OR NOT partial EQUAL 0 OR length GREATER 4096)
    return()
  endif()
  if(text MATCHES "==$")
    set(padding 2)
  elseif(text MATCHES "=$")
    set(padding 1)
  else()
    set(padding 0)
  endif()
  math(EXPR digit_count "${length} - ${padding}")
  string(SUBSTRING "${text}" 0 ${digit_count} digits)
  if(NOT digits MATCHES "^[A-Za-z0-9+/]+$")
    return()
  endif()
  # The bits of the last digit past the last whole byte must be zero.
  math(EXPR spare_bits "${digit_count} * 6 % 8")
  if(spare_bits GREATER 0)
    math(EXPR last "${digit_count} - 1")
    string(SUBSTRING "${digits}" ${last} 1 last_digit)
    string(FIND "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" "${last_digit}"
                value)
    math(EXPR spare "${value} % (1 << ${spare_bits})")
    if(NOT spare EQUAL 0)
      return()
    endif()
  endif()
  math(EXPR bytes "${digit_count} * 6 / 8")
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

# Sets `out` to the keys of `keys` (a CORVELL_UPDATE_KEYS value) as a list; stops the build,
# naming the key, when any piece is not a key. An empty value is no keys.
function(corvell_check_update_keys keys out)
  set(checked "")
  if(NOT keys STREQUAL "")
    string(REGEX REPLACE "[ \t\n]" ";" pieces "${keys}")
    # foreach keeps empty items: a key lost between two separators ("<old>;") is refused.
    foreach(key IN LISTS pieces)
      if(key STREQUAL "")
        message(FATAL_ERROR "CORVELL_UPDATE_KEYS has an empty key (two separators in a row, "
                            "or one at an end): '${keys}'")
      endif()
      _corvell_base64_bytes("${key}" bytes)
      if(bytes EQUAL -1)
        message(FATAL_ERROR "CORVELL_UPDATE_KEYS: the key '${key}' is not base64 (RFC 4648, "
                            "with its '=' padding)")
      elseif(NOT bytes EQUAL 32)
        message(FATAL_ERROR "CORVELL_UPDATE_KEYS: the key '${key}' decodes to ${bytes} bytes, "
                            "not the 32 of an Ed25519 public key")
      endif()
      list(APPEND checked "${key}")
    endforeach()
  endif()
  set(${out} "${checked}" PARENT_SCOPE)
endfunction()

# Makes the `package` target (CPack, included after this call) refuse a program that carries
# no keys, unless CORVELL_UNSIGNED_UPDATES says that is meant: such a program installs any
# update its web host offers. `keys` is the list corvell_check_update_keys gave.
function(corvell_refuse_unsigned_package keys)
  if(keys STREQUAL "")
    set(signed OFF)
    if(NOT CORVELL_UNSIGNED_UPDATES)
      message(STATUS "No CORVELL_UPDATE_KEYS: the package target refuses this build "
                     "(CORVELL_UNSIGNED_UPDATES=ON packages it without them)")
    endif()
  else()
    set(signed ON)
  endif()
  # CPack hands its CPACK_ variables to unsigned_package.cmake.
  set(CPACK_CORVELL_SIGNED_UPDATES ${signed} PARENT_SCOPE)
  set(CPACK_CORVELL_UNSIGNED_UPDATES ${CORVELL_UNSIGNED_UPDATES} PARENT_SCOPE)
  set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_PRE_BUILD_SCRIPTS}
                              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unsigned_package.cmake PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
  corvell_check_update_keys("${CORVELL_UPDATE_KEYS}" keys)
  list(LENGTH keys count)
  message(STATUS "CORVELL_UPDATE_KEYS: ${count} keys")
endif()
