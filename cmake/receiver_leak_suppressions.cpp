// Leak checking of the receiver program in the sanitizer build. GLib keeps
// some allocations for the life of the process on purpose (its quark tables,
// type system and caches, also those GStreamer makes through it); they show
// up as leaks at exit. Memory that GLib itself allocated is left out of the
// check; the program's own allocations are still checked. The suppressions
// every program shares are in tests/lsan.supp (see cmake/sanitizer_options.cpp).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libfontconfig.so\n";
}
#endif
#endif
