// AddressSanitizer defaults of every fuzz target (ASAN_OPTIONS still overrides them).
//
// A freed block stays poisoned until 8 MiB of later frees have gone by, far more than one input
// frees, so a use after free inside an input is still caught. With the default 256 MiB every input
// touches fresh pages instead of reused ones, and page faults take most of a run's time.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
