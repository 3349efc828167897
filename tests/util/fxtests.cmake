set(FX_TESTS str_test.cpp array_test.cpp dictionary_test.cpp dispatcher_test.cpp ioblocker_test.cpp sys_test.cpp)
