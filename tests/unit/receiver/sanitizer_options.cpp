// Leak checking of this test binary in the sanitizer build.
//
// GLib deliberately never frees its first quark table when the table grows
// (lock-free readers may still hold it), and GStreamer registers enough quarks
// to make it grow. That table is allocated while the libraries load; only a
// full unwind shows it, since Debian's GLib has no frame pointers. So this
// binary unwinds fully on allocation, and tests/lsan.supp suppresses exactly
// the allocations made during library loading. The x265 encoder (test media
// of the picture size tests) keeps blocks of its own for the life of the
// process.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
#endif
