# Test files of the foundation layer (fx_tests); every other file in
# tests/util/ belongs to faxclient_tests.
set(FX_TESTS)
