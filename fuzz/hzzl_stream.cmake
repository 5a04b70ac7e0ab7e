vor_add_fuzzer(hzzl_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/hzzl_stream.cpp LIBS parsers)
