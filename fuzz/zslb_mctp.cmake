vor_add_fuzzer(zslb_mctp SOURCES ${PROJECT_SOURCE_DIR}/fuzz/zslb_mctp.cpp LIBS parsers)
