# The demo of "./setup.sh run" (tools/demo.py) on the test build's tarvex,
# so that a demo that no longer works fails the suite. It runs tarvex in a
# private mount namespace and ends with status 77, saying why, where that is
# not allowed: a skip. It shows SAP's texts as they are: an escaped byte
# (such as \x22 for a '"' of the fax server's reply) fails it.
add_test(NAME gateway_demo COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/demo.py --tarvex $<TARGET_FILE:tarvex> --remove)
set_tests_properties(gateway_demo PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                     FAIL_REGULAR_EXPRESSION "\\\\x[0-9a-f][0-9a-f]")
