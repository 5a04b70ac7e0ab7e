vor_add_fuzzer(dvrip_serial_reply SOURCES ${PROJECT_SOURCE_DIR}/fuzz/dvrip_serial_reply.cpp LIBS parsers DICT ${PROJECT_SOURCE_DIR}/fuzz/dvrip_lookup.dict)
