vor_add_fuzzer(qhkj_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/qhkj_stream.cpp LIBS parsers)
