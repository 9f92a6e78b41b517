// The one folder kalo ui writes into (--jobs-dir): a job's target file and
// mapfile must be named inside it. A name is taken relative to the folder
// (an absolute one must point into it); it may pass through sub-folders
// that exist, but not through "..", and no symbolic link may lead it out.
// The file itself may not be a symbolic link at all, nor anything but a
// regular file when it exists.
#pragma once

#include <filesystem>
#include <string>

namespace host::ui {

struct resolved_path {
    std::string path;     // the file's full path, its folder without links
    bool exists = false;  // a regular file is there already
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
};

}  // namespace host::ui
