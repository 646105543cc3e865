// A small quarantine keeps AddressSanitizer's memory of freed buffers from
// hiding what the streaming tests measure (the peak resident size).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() // NOLINT
{
    return "quarantine_size_mb=4";
}
#endif
