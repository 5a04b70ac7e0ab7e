vor_add_fuzzer(p2p_client SOURCES ${PROJECT_SOURCE_DIR}/fuzz/p2p_client.cpp LIBS p2p parsers)
