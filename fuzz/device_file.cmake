vor_add_fuzzer(device_file SOURCES ${PROJECT_SOURCE_DIR}/fuzz/device_file.cpp LIBS app DICT plist.dict)
