// Linked into every test program of the sanitizer build. Freed memory is
// overwritten, so a read through a dangling view or pointer gives wrong
// bytes even where ASan cannot see the read itself (inside a library built
// without it, such as ICU or libjpeg).
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }
