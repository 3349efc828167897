set(FX_TESTS str_test.cpp array_test.cpp dictionary_test.cpp)
