vor_add_fuzzer(zslb_alarm SOURCES ${PROJECT_SOURCE_DIR}/fuzz/zslb_alarm.cpp LIBS parsers)
