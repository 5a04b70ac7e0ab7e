vor_add_fuzzer(plq_ktpw_messages SOURCES ${PROJECT_SOURCE_DIR}/fuzz/plq_ktpw_messages.cpp LIBS plq)
