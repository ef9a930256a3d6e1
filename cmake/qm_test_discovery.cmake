# qm_discover_tests(TARGET LABEL)
#
# Registers every GoogleTest case of TARGET with ctest, one case per process,
# labelled LABEL. A case counts as skipped only by its exit status: the test
# programs' main (tests/support/qm_test_main.cpp) ends with
# QM_TEST_SKIP_STATUS when its tests skipped and none failed, and the status
# is the cases' SKIP_RETURN_CODE.
#
# gtest_discover_tests also marks a case skipped when its output holds
# GoogleTest's "[  SKIPPED ]" marker, whatever its exit status, so that a
# failure whose message quotes the marker (a child's output, a log) would be
# counted as a skip and ctest would pass. After each discovery the list it
# wrote is read again and that match taken out; a list whose form this does
# not recognise fails the build rather than keep the match.
include(GoogleTest)

# The exit status of a test program whose tests all skipped.
set(QM_TEST_SKIP_STATUS 77)

set(_qm_test_discovery_script "${CMAKE_CURRENT_LIST_DIR}/qm_test_skip_by_status.cmake")

function(qm_discover_tests target label)
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${label}" SKIP_RETURN_CODE ${QM_TEST_SKIP_STATUS})
  get_property(_counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            -D "TESTS_FILE=${CMAKE_CURRENT_BINARY_DIR}/${target}[${_counter}]_tests.cmake"
            -P "${_qm_test_discovery_script}"
    VERBATIM)
endfunction()
