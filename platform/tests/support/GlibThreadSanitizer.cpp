// Linked into every test program that uses the platform's test support.
#if defined(__SANITIZE_THREAD__)
// GLib is not built with ThreadSanitizer and synchronises its D-Bus worker
// thread, its queues and its slice allocator with futexes the sanitizer
// cannot see; its reports are about GLib's internals, not about this program.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libsecret-1.so\n";
}
#endif
