# Each fuzz target: a file fuzz/<name>.cpp and the libraries it links.
# Shared by the fuzz build (which builds them) and the main build (which runs them for a bounded time).
set(ORLITH_FUZZ_TARGETS "")
list(APPEND ORLITH_FUZZ_TARGETS fuzz_wire_messages)
set(ORLITH_FUZZ_LIBS_fuzz_wire_messages orlith_transport)
list(APPEND ORLITH_FUZZ_TARGETS fuzz_video_messages)
set(ORLITH_FUZZ_LIBS_fuzz_video_messages orlith_transport)
list(APPEND ORLITH_FUZZ_TARGETS fuzz_video_reassembly)
set(ORLITH_FUZZ_LIBS_fuzz_video_reassembly orlith_transport)
list(APPEND ORLITH_FUZZ_TARGETS fuzz_transport_feedback)
set(ORLITH_FUZZ_LIBS_fuzz_transport_feedback orlith_transport)
