vor_add_fuzzer(plq_trans_stream SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_trans_stream.cpp LIBS plq)
