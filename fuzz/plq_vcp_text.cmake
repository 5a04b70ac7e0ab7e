vor_add_fuzzer(plq_vcp_text SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_vcp_text.cpp LIBS plq)
