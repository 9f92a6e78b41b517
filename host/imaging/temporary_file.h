// The file an image is written to. A file is written as a temporary file
// beside the target and renamed to it at the end, and removed unless it was
// renamed, so no partial image is ever left under the target's name. A
// temporary file is locked while it is written: one that a killed kalo left
// behind is removed by the next one that writes the same target. A stream
// (a character device such as /dev/null, or a FIFO) is written directly.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_handle.h"

namespace host {

class temporary_file {
public:
    // Throws host::failure when the file cannot be created.
    temporary_file(const std::filesystem::path& target, bool stream);
    // The same for the file target_name in a folder held open: the
    // temporary file is made, renamed and removed there by name only.
    temporary_file(std::shared_ptr<const platform::folder_handle> folder, const std::string& target_name);
    // A stream that is already open (standard output): written as it is,
    // flushed at the end and left open.
    explicit temporary_file(std::FILE* open_stream);
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    std::FILE* get() { return file_; }
    const std::filesystem::path& path() const { return path_; }

    // Syncs, closes and renames the file to the target (replacing a file of
    // that name only with replace); a stream is flushed and closed. In a
    // held folder the target is its target_name there; target only names
    // it in messages.
    void commit(const std::filesystem::path& target, bool replace);

private:
    static std::string temporary_prefix(const std::filesystem::path& target);
    static std::string temporary_prefix(std::string name, std::size_t longest);
    static std::vector<std::string> abandoned(const std::vector<std::string>& names, const std::string& prefix);
    static void remove_abandoned(const std::filesystem::path& dir, const std::string& prefix);
    void create(const std::string& prefix, const std::filesystem::path& target,
                const std::function<std::FILE*(const std::string&)>& make);
    void open_stream(const std::filesystem::path& target);
    void commit_stream();
    void publish(const std::filesystem::path& target, bool replace);

    std::filesystem::path path_;
    std::shared_ptr<const platform::folder_handle> folder_;  // or null: by path
    std::string name_, target_name_;                         // in folder_
    std::FILE* file_ = nullptr;
    bool kept_ = false;
    bool stream_ = false;
    bool borrowed_ = false;  // the stream is not ours to close
};

// Whether the target of kalo image takes the bytes as a stream (a character
// device or a FIFO); throws host::failure for a target that must not be
// written or replaced: nothing of this system writes to a disk, a directory
// is no file, and an existing file is replaced only with force. name: the
// target as the user gave it.
bool check_target(const std::filesystem::path& target, const std::string& name, bool force);

// Whether two names name one file, whether or not it exists yet: the same
// path written two ways ("./x" and "x"), a symbolic link (even one that
// leads nowhere yet) and its target, two hard links of one file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace host
