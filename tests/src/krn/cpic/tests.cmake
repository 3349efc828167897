# CPI-C conversations protected by SNC, end to end over MIT Kerberos: one
# program against one throw-away realm (the SNC tests' krbrealm.py), so it is
# a single CTest entry; without a realm its cases are skipped.
set(CPIC_SNC_KRB5_SRC ${CMAKE_CURRENT_LIST_DIR}/krb5/cpicsnckrb5_test.cpp)
get_target_property(_cpic_test_src cpic_tests SOURCES)
list(REMOVE_ITEM _cpic_test_src ${CPIC_SNC_KRB5_SRC})
set_property(TARGET cpic_tests PROPERTY SOURCES ${_cpic_test_src})
add_executable(cpic_snc_krb5_tests ${CPIC_SNC_KRB5_SRC})
target_link_libraries(cpic_snc_krb5_tests PRIVATE rfc GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(cpic_snc_krb5_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../snc)
target_compile_definitions(cpic_snc_krb5_tests PRIVATE
  TARVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARVEX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  KRBREALM_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/../snc/krbrealm.py"
  MIT_GSSAPI_LIB="libgssapi_krb5.so.2")
add_test(NAME cpic_snc_krb5 COMMAND cpic_snc_krb5_tests)
set_tests_properties(cpic_snc_krb5 PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# The SNC tests' stub GSS-API library (built by the SNC tests' folder): a
# mechanism that lets a test peer play a partner that no real one would be.
add_dependencies(cpic_tests stubgss_full)
target_compile_definitions(cpic_tests PRIVATE STUBGSS_FULL="$<TARGET_FILE:stubgss_full>")
target_link_libraries(cpic_tests PRIVATE ${CMAKE_DL_LIBS})
