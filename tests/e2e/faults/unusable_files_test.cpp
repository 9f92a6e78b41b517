// Drive-map entries that name no usable disk image: a FIFO, a directory, an
// empty file, a missing file. Each must give a local drive of size 0 at
// once (a FIFO must not wait for a writer), with no handle left open. The
// runs happen in a child with an alarm, so that a wait for ever fails the
// test instead of hanging it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <win32compat/drive_map.h>

#include "fault_support.h"
#include "files.h"
#include "rwb_impl.h"

namespace {

// Opens the entry as drive 0 and reports what did not hold. An empty file
// is a disk of no bytes to the layer; the others are no disk at all.
std::string unusable_entry_gives_an_empty_drive(const std::string& path, bool layer_refuses) {
    win32compat::set_drive_map({win32compat::path_source(path)});
    const std::size_t handles = win32compat::open_handle_count();
    std::string why;
    DWORD error = ERROR_SUCCESS;
    if (layer_refuses && win32compat::drive_source(0)->open(error) != nullptr) why += "the layer opened it as a disk; ";
    {
        kalo_test::recording_context context;
        faults::owned<comp::rwb_impl> drive(new comp::rwb_impl(0, &context));
        if (drive->size() != 0) why += "the drive has a size; ";
        std::uint8_t sector[512];
        if (drive->read_blocks(0, sector, 1)) why += "a block was read; ";
    }
    if (win32compat::open_handle_count() != handles) why += "a handle stayed open; ";
    win32compat::set_drive_map({});
    return why;
}

TEST(unusable_image_files, give_empty_drives_at_once) {
    kalo_test::temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "directory");
    std::ofstream(dir / "empty.img").close();
    for (const char* name : {"fifo", "directory", "empty.img", "missing.img"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        EXPECT_EXIT(
            {
                alarm(10);
                const std::string why = unusable_entry_gives_an_empty_drive(path, name != std::string("empty.img"));
                std::fputs(why.c_str(), stderr);
                std::_Exit(why.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
