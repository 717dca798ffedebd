# Each fuzz target: a file fuzz/<name>.cpp and the libraries it links.
# Shared by the fuzz build (which builds them) and the main build (which runs them for a bounded time).
set(ORLITH_FUZZ_TARGETS "")
list(APPEND ORLITH_FUZZ_TARGETS rtc_sdp)
set(ORLITH_FUZZ_LIBS_rtc_sdp orlith_rtc)
list(APPEND ORLITH_FUZZ_TARGETS rtc_dcep)
set(ORLITH_FUZZ_LIBS_rtc_dcep orlith_rtc)
