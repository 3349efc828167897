# SNC tests.
#
# The stub GSS-API library, built in variants that leave entry points out;
# the SNC layer loads them at run time like any GSS-API library.
set(SNC_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(STUBGSS_VARIANTS full v1 noreq noexp noname adapter two)
foreach(v IN LISTS STUBGSS_VARIANTS)
  add_library(stubgss_${v} SHARED ${SNC_TEST_DIR}/stubgss.c)
  target_include_directories(stubgss_${v} PRIVATE ${CMAKE_SOURCE_DIR}/src/krn/snc)
  string(TOUPPER ${v} V)
  if(NOT v STREQUAL "full")
    target_compile_definitions(stubgss_${v} PRIVATE STUB_${V})
  endif()
  add_dependencies(ni_tests stubgss_${v})
  target_compile_definitions(ni_tests PRIVATE STUBGSS_${V}="$<TARGET_FILE:stubgss_${v}>")
endforeach()

# The Kerberos end-to-end tests run as one program against one throw-away
# realm (krbrealm.py), so they are registered as a single CTest entry rather
# than one process per test case.
set(SNC_KRB5_SRC ${SNC_TEST_DIR}/krb5/snckrb5_test.cpp)
get_target_property(_ni_test_src ni_tests SOURCES)
list(REMOVE_ITEM _ni_test_src ${SNC_KRB5_SRC})
set_property(TARGET ni_tests PROPERTY SOURCES ${_ni_test_src})
add_executable(snc_krb5_tests ${SNC_KRB5_SRC})
target_link_libraries(snc_krb5_tests PRIVATE ni GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(snc_krb5_tests PRIVATE ${SNC_TEST_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(snc_krb5_tests PRIVATE
  KRBREALM_SCRIPT="${SNC_TEST_DIR}/krbrealm.py"
  MIT_GSSAPI_LIB="libgssapi_krb5.so.2")
add_test(NAME snc_krb5 COMMAND snc_krb5_tests)
set_tests_properties(snc_krb5 PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
