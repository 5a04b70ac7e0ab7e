vor_add_fuzzer(dvrip_command SOURCES ${PROJECT_SOURCE_DIR}/fuzz/dvrip_command.cpp LIBS parsers DICT ${PROJECT_SOURCE_DIR}/fuzz/dvrip.dict)
