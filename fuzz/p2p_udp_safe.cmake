vor_add_fuzzer(p2p_udp_safe SOURCES ${PROJECT_SOURCE_DIR}/fuzz/p2p_udp_safe.cpp LIBS p2p parsers)
