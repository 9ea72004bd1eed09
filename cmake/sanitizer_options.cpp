// The leak checker's options of every program in the sanitizer build,
// compiled in so that they hold whatever a test puts in ASAN_OPTIONS or
// LSAN_OPTIONS (a test's own setting of the same option still wins).
// cmake/sanitizer_options.cmake links it into each executable, fuzz targets
// and test programs among them, with the suppressions file of its kind:
// VANTOREL_LSAN_SUPPRESSIONS, tests/control-center-ui/lsan.supp for programs
// on Qt, tests/lsan.supp for the others.
//
// intercept_tls_get_addr=0: the leak checker's tracer of clang 14's runtime
// now and then dies at exit ("Tracer caught signal 11"). Its __tls_get_addr
// interceptor takes a thread's dynamic TLS block that happens to start 16
// bytes into a page for one with the header of glibc 2.19 in front, reads the
// block's range from the allocator's chunk header there, and the tracer then
// scans memory that is not mapped. Without the interceptor the blocks are
// still scanned: they are heap blocks that the thread's static TLS points to.
// Measured side by side, it changes neither how often nor how fast the
// receivers' video windows and the control center's windows start.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char *__lsan_default_options() {
    return "intercept_tls_get_addr=0:suppressions=" VANTOREL_LSAN_SUPPRESSIONS;
}
#endif
#endif
