vor_add_fuzzer(local_file_names SOURCES ${PROJECT_SOURCE_DIR}/fuzz/local_file_names.cpp ${PROJECT_SOURCE_DIR}/app/QVLocalFolderEntity.cpp LIBS Qt6::Core)
