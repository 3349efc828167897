# The loader tests open a small library of their own.
add_library(dltestlib SHARED ${CMAKE_CURRENT_LIST_DIR}/dltestlib.c)
add_dependencies(ni_tests dltestlib)
target_compile_definitions(ni_tests PRIVATE DLTESTLIB="$<TARGET_FILE:dltestlib>")
