vor_add_fuzzer(plq_buffers SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_buffers.cpp LIBS plq)
