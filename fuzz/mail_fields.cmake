yantu_add_fuzzer(mail_fields ${CMAKE_CURRENT_SOURCE_DIR}/mail_fields.cpp yantu_import)
