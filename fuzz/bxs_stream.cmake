vor_add_fuzzer(bxs_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/bxs_stream.cpp LIBS parsers)
