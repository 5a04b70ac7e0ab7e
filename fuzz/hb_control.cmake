vor_add_fuzzer(hb_control SOURCES ${PROJECT_SOURCE_DIR}/fuzz/hb_control.cpp LIBS parsers)
