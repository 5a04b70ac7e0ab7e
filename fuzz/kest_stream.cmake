vor_add_fuzzer(kest_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/kest_stream.cpp LIBS parsers)
