vor_add_fuzzer(zslb_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/zslb_stream.cpp LIBS parsers)
