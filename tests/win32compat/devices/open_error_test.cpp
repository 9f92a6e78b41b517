// What the kernel answered when a drive's device would not open, kept on
// the drive map's entry as the Win32 code CreateFile gave, for a host that
// says why the drive cannot be read.
#include <windows.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <win32compat/drive_map.h>

#include "support.h"

namespace devtest {
namespace {

HANDLE open_index(std::size_t index) {
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
}

TEST(open_errors, the_kernels_answer_is_kept_on_the_entry) {
    const struct {
        int open_errno;
        DWORD kept;
    } cases[] = {
        {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},       {EROFS, ERROR_ACCESS_DENIED},
        {EBUSY, ERROR_SHARING_VIOLATION}, {ENOENT, ERROR_FILE_NOT_FOUND},     {ENXIO, ERROR_FILE_NOT_FOUND},
        {ENOMEDIUM, ERROR_NOT_READY},     {EMFILE, ERROR_TOO_MANY_OPEN_FILES}, {EIO, ERROR_IO_DEVICE},
    };
    temp_dir dir;
    auto kernel = std::make_shared<fake_kernel>(dir.path().string());
    std::vector<std::shared_ptr<win32compat::device_source>> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fake_kernel::device d;
        d.data.assign(4096, 0);
        d.minor = static_cast<unsigned>(i);
        d.open_errno = cases[i].open_errno;
        kernel->add_device("/dev/fake" + std::to_string(i), std::move(d));
    }
    kernel_scope scope(kernel);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        entries.push_back(win32compat::path_source("/dev/fake" + std::to_string(i)));
    win32compat::set_drive_map(entries);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].open_errno);
        EXPECT_EQ(open_index(i), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), cases[i].kept);
        EXPECT_EQ(win32compat::drive_source(i)->last_open_error(), cases[i].kept);
    }
    EXPECT_EQ(kernel->open_fds(), 0);
}

}  // namespace
}  // namespace devtest
