# cmake -D TESTS_FILE=... -P qm_test_skip_by_status.cmake
#
# Takes the output match for GoogleTest's skip marker out of a test list that
# gtest_discover_tests wrote, so that only the exit status makes a skip (see
# qm_test_discovery.cmake). Fails when the list is missing or still holds a
# skip match afterwards.
if(NOT EXISTS "${TESTS_FILE}")
  message(FATAL_ERROR "no test list '${TESTS_FILE}' after the discovery")
endif()
file(READ "${TESTS_FILE}" _text)
string(REPLACE "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]" "" _text "${_text}")
if(_text MATCHES "SKIP_REGULAR_EXPRESSION")
  message(FATAL_ERROR "'${TESTS_FILE}' matches the output for skips in a form not known here")
endif()
file(WRITE "${TESTS_FILE}" "${_text}")
