yantu_add_fuzzer(mbox_split ${CMAKE_CURRENT_SOURCE_DIR}/mbox_split.cpp yantu_mbox)
