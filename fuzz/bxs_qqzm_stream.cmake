vor_add_fuzzer(bxs_qqzm_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/bxs_qqzm_stream.cpp LIBS parsers)
