vor_add_fuzzer(rm_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rm_stream.cpp LIBS parsers)
