# Fails when the shipped program names an updater environment variable;
# the test build's program must name them (the check itself works).
foreach(var BRIVOK_UPDATER_ENDPOINT BRIVOK_UPDATER_PUBKEY)
  file(STRINGS "${PROGRAM}" found REGEX "${var}")
  if(found)
    message(FATAL_ERROR "${PROGRAM} names ${var}: the release program reads its updater settings from the environment")
  endif()
  file(STRINGS "${TEST_PROGRAM}" found REGEX "${var}")
  if(NOT found)
    message(FATAL_ERROR "${TEST_PROGRAM} does not name ${var}: the check cannot see the variable")
  endif()
endforeach()
message(STATUS "no updater environment variable in ${PROGRAM}")
