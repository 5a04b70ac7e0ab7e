vor_add_fuzzer(plq_mon_mg_replies SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_mon_mg_replies.cpp LIBS plq)
