vor_add_fuzzer(plq_mon_clt_replies SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_mon_clt_replies.cpp LIBS plq)
