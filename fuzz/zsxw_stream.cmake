vor_add_fuzzer(zsxw_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/zsxw_stream.cpp LIBS parsers)
