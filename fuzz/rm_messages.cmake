vor_add_fuzzer(rm_messages SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rm_messages.cpp LIBS parsers)
