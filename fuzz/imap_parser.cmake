# The IMAP response framer and parser on arbitrary server bytes. The parser's
# sources are compiled into the fuzzer so that they carry its coverage
# instrumentation.
yantu_add_fuzzer(imap_parser ${CMAKE_CURRENT_SOURCE_DIR}/imap_parser.cpp)
target_sources(imap_parser PRIVATE ${PROJECT_SOURCE_DIR}/src/core/imap/parser.cpp)
