vor_add_fuzzer(mctp_channel SOURCES ${PROJECT_SOURCE_DIR}/fuzz/mctp_channel.cpp LIBS parsers)
