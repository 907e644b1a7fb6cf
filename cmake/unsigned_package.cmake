# Run by CPack before it packs the one-file program (CPACK_PRE_BUILD_SCRIPTS, set by
# corvell_refuse_unsigned_package in update_keys.cmake): a program without the maker's keys
# installs whatever update its web host offers, so it is packed only when that is meant.
if(NOT CPACK_CORVELL_SIGNED_UPDATES AND NOT CPACK_CORVELL_UNSIGNED_UPDATES)
  message(FATAL_ERROR
          "This build carries no maker's key (CORVELL_UPDATE_KEYS is empty): the program it "
          "packs would install unsigned updates. Configure it with "
          "-DCORVELL_UPDATE_KEYS=<the public key> (scripts/make-release --public-key KEY.pem "
          "prints it), or with -DCORVELL_UNSIGNED_UPDATES=ON to package it unsigned on purpose.")
endif()
