vor_add_fuzzer(dvrip_media SOURCES ${PROJECT_SOURCE_DIR}/fuzz/dvrip_media.cpp LIBS parsers DICT ${PROJECT_SOURCE_DIR}/fuzz/dvrip.dict)
