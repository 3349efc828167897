set(FX_TESTS str_test.cpp)
