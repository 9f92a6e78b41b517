// The one folder kalo ui writes into (--jobs-dir): a job's target file and
// mapfile must be named inside it. A name is taken relative to the folder
// (an absolute one must point into it); it may pass through sub-folders
// that exist, but not through "..", and no symbolic link may lead it out.
// The file itself may not be a symbolic link at all, nor anything but a
// regular file when it exists. The folder the name leads to is opened
// there and then, from the jobs folder held open since the start, one
// folder at a time and through no link: the job writes into that folder
// by its descriptor, so a folder swapped for a link after the check
// leads it nowhere else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/folder_handle.h"

namespace host::ui {

struct resolved_path {
    std::string path;     // the file's full path, its folder without links
    bool exists = false;  // a regular file is there already
    std::shared_ptr<const platform::folder_handle> folder;  // the file's folder, held open
    std::string name;                                       // the file's name in it
};

class jobs_folder {
public:
    // Throws host::failure (bad usage) when dir is no folder.
    explicit jobs_folder(const std::string& dir);

    // Where name leads; throws host::failure (bad usage) with the reason
    // when it leads out of the folder or to something that is no file.
    resolved_path resolve(const std::string& name) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;  // canonical
    std::shared_ptr<const platform::folder_handle> held_;  // root_, open
};

}  // namespace host::ui
