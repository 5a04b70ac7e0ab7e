vor_add_fuzzer(dvrip_login_reply SOURCES ${PROJECT_SOURCE_DIR}/fuzz/dvrip_login_reply.cpp LIBS parsers DICT ${PROJECT_SOURCE_DIR}/fuzz/dvrip.dict)
