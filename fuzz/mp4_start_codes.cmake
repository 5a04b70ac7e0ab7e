vor_add_fuzzer(mp4_start_codes SOURCES ${PROJECT_SOURCE_DIR}/fuzz/mp4_start_codes.cpp ${PROJECT_SOURCE_DIR}/VORudero/MP4Chunk.cpp LIBS parsers)
