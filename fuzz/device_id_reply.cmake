vor_add_fuzzer(device_id_reply SOURCES ${PROJECT_SOURCE_DIR}/fuzz/device_id_reply.cpp LIBS parsers)
