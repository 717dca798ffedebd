# Each fuzz target: a file fuzz/<name>.cpp and the libraries it links.
# Shared by the fuzz build (which builds them) and the main build (which runs them for a bounded time).
set(ORLITH_FUZZ_TARGETS "")
list(APPEND ORLITH_FUZZ_TARGETS tavrel_decode_tile)
set(ORLITH_FUZZ_LIBS_tavrel_decode_tile orlith_codec)
list(APPEND ORLITH_FUZZ_TARGETS tavrel_messages)
set(ORLITH_FUZZ_LIBS_tavrel_messages orlith_codec)
