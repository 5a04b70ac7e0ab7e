vor_add_fuzzer(zslb_mctp_session SOURCES ${PROJECT_SOURCE_DIR}/fuzz/zslb_mctp_session.cpp LIBS parsers)
