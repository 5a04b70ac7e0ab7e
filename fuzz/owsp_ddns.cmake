vor_add_fuzzer(owsp_ddns SOURCES ${PROJECT_SOURCE_DIR}/fuzz/owsp_ddns.cpp LIBS parsers)
