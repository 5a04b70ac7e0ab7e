vor_add_fuzzer(owsp_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/owsp_stream.cpp LIBS parsers)
