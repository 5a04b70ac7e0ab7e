vor_add_fuzzer(user_file SOURCES ${PROJECT_SOURCE_DIR}/fuzz/user_file.cpp LIBS app DICT plist.dict)
