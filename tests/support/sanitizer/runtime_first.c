/* Preloaded after the AddressSanitizer runtime into a program that is not
 * built with it (nbdkit, which loads the sanitized plugin of kalo serve):
 * it starts that runtime before the C library's first newlocale.
 *
 * A preloaded runtime starts at the first call of the program's that it
 * intercepts, and the constructors of the program's own libraries run
 * before the runtime's. In nbdkit the first of them to allocate is
 * p11-kit's (through GnuTLS): it calls newlocale, which allocates while it
 * holds the C library's locale lock for writing. The runtime then starts
 * inside that lock, and its start asks dlsym for a symbol that is not
 * there; dlerror translates the message, and the translation takes the
 * same lock for reading (which fails, as the thread holds it for writing)
 * and unlocks it, which releases newlocale's write lock. newlocale's own
 * unlock then counts a reader out that never came in: the lock's reader
 * count is -1. The next translation turns the lock over to the readers for
 * good, and every later newlocale, freelocale or setlocale waits forever
 * for the readers to go: nbdkit, asked to end, hangs in p11-kit's
 * destructor at its exit.
 *
 * Started here, before newlocale takes the lock, the runtime's start takes
 * and leaves the lock as any translation does. Without the runtime (the
 * weak reference unresolved) this only passes the call on. */
#include <locale.h>

/* The C library's name for newlocale, which it exports besides it. */
extern locale_t __newlocale(int category_mask, const char* locale, locale_t base);
/* The runtime's start; once it has started, a call does nothing. */
extern void __asan_init(void) __attribute__((weak));

locale_t newlocale(int category_mask, const char* locale, locale_t base) {
    if (__asan_init) __asan_init();
    return __newlocale(category_mask, locale, base);
}
