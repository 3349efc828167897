# The compression tests check LZH streams against zlib's raw inflate and
# deflate, an implementation nobody here wrote.
target_link_libraries(sapbase_tests PRIVATE ZLIB::ZLIB)
