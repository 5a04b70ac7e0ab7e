vor_add_fuzzer(plist_file SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plist_file.cpp LIBS host DICT plist.dict)
