// A folder held open, and files made, opened, renamed and removed in it by
// their names alone. On POSIX systems the folder is a directory descriptor:
// what happens to the path it was opened by afterwards (a folder renamed,
// a symbolic link put in its place) changes nothing of where its files go,
// and no name of a file in it is followed when it is a symbolic link. On
// Windows the folder is its path, and every call works by that path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace host::platform {

// What a name in a folder is, its symbolic link not followed.
enum class entry_kind { none, regular, link, other };

class folder_handle {
public:
    // The folder at path, its links followed; null with errno set when it
    // cannot be opened or is no folder.
    static std::shared_ptr<folder_handle> open(const std::string& path);

    // The folder reached from this one through the names of relative
    // ("a/b"), each a folder and none a symbolic link, never "..": null
    // with errno set otherwise (ELOOP or ENOTDIR for a link on the way).
    std::shared_ptr<folder_handle> open_below(const std::string& relative) const;

    ~folder_handle();
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;

    // The path the folder was opened by, for messages.
    const std::string& path() const { return path_; }
    // path() and name joined, for messages.
    std::string path_of(const std::string& name) const;

    entry_kind kind(const std::string& name) const;
    // As create_new_file and open_in_place (platform.h), for a name in this
    // folder that is not followed when it is a symbolic link; open_in_place
    // also refuses anything but a regular file (EINVAL).
    std::FILE* create_new(const std::string& name) const;
    std::FILE* open_in_place(const std::string& name, bool& created) const;
    // A regular file for reading, binary; not through a symbolic link.
    std::FILE* open_read(const std::string& name) const;
    bool remove(const std::string& name) const;
    // As remove_if_abandoned (platform.h) for a name in this folder.
    bool remove_if_abandoned(const std::string& name) const;
    // As publish_file (platform.h), both names in this folder.
    publish_result publish(const std::string& from, const std::string& to, bool replace) const;
    // The names in the folder, without "." and "..".
    std::vector<std::string> names() const;
    // The longest name, in bytes, of a file in the folder.
    std::size_t longest_name() const;

private:
    folder_handle(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

    std::string path_;
    int descriptor_ = -1;  // POSIX: the open folder; Windows: unused
};

}  // namespace host::platform
