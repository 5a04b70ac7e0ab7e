vor_add_fuzzer(hb_media SOURCES ${PROJECT_SOURCE_DIR}/fuzz/hb_media.cpp LIBS parsers)
