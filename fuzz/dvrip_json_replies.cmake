vor_add_fuzzer(dvrip_json_replies SOURCES ${PROJECT_SOURCE_DIR}/fuzz/dvrip_json_replies.cpp LIBS parsers DICT ${PROJECT_SOURCE_DIR}/fuzz/dvrip_json.dict)
