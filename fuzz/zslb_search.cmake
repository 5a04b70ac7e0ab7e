vor_add_fuzzer(zslb_search SOURCES ${PROJECT_SOURCE_DIR}/fuzz/zslb_search.cpp LIBS parsers)
