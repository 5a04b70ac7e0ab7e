vor_add_fuzzer(rm_replies SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rm_replies.cpp LIBS parsers)
