# The SNC name conversions of the public RFC interface run against the stub
# GSS-API library of the SNC tests (tests/src/krn/snc), loaded at run time
# like any GSS-API library.
add_dependencies(rfc_tests stubgss_full)
target_compile_definitions(rfc_tests PRIVATE STUBGSS_FULL="$<TARGET_FILE:stubgss_full>")
