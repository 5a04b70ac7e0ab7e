vor_add_fuzzer(plq_qvsp_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_qvsp_stream.cpp LIBS plq)
