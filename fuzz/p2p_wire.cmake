vor_add_fuzzer(p2p_wire SOURCES ${PROJECT_SOURCE_DIR}/fuzz/p2p_wire.cpp LIBS p2p parsers)
