vor_add_fuzzer(hzxmnet_messages SOURCES ${PROJECT_SOURCE_DIR}/fuzz/hzxmnet_messages.cpp LIBS parsers DICT ${PROJECT_SOURCE_DIR}/fuzz/dvrip_json.dict)
