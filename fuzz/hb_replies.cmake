vor_add_fuzzer(hb_replies SOURCES ${PROJECT_SOURCE_DIR}/fuzz/hb_replies.cpp LIBS parsers)
