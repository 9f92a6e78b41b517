// kalo_drop_pages: drops the page cache's pages of files
// (posix_fadvise POSIX_FADV_DONTNEED), so that the next read of them reads
// the device: the cold-cache rows of bench/run.
//
//   kalo_drop_pages FILE...
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        const int error = fd < 0 ? 0 : ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (fd < 0 || error) {
            std::fprintf(stderr, "kalo_drop_pages: %s: %s\n", argv[i], std::strerror(fd < 0 ? errno : error));
            status = 1;
        }
        if (fd >= 0) ::close(fd);
    }
    return status;
}
