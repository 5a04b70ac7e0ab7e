vor_add_fuzzer(alarm_file SOURCES ${PROJECT_SOURCE_DIR}/fuzz/alarm_file.cpp LIBS app DICT plist.dict)
