vor_add_fuzzer(record_lists SOURCES ${PROJECT_SOURCE_DIR}/fuzz/record_lists.cpp LIBS parsers)
