vor_add_fuzzer(audio_decoders SOURCES ${PROJECT_SOURCE_DIR}/fuzz/audio_decoders.cpp ${PROJECT_SOURCE_DIR}/VORudero/G711.cpp ${PROJECT_SOURCE_DIR}/VORudero/ImaAdpcm.cpp)
