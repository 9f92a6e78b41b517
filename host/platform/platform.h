// What the host needs from the operating system beyond standard C++: loading
// a library, the executable's directory, terminals, catalogs, file sync.
// One implementation file per platform (platform_posix.cpp, ...).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace host::platform {

// The directory that holds the running executable, without a trailing
// separator; empty when it cannot be found.
std::string executable_dir();

// The folder of the libraries that came with this executable (the plug-in,
// the layer, the NBD module): the installed package's library folder when
// it holds the plug-in, else lib/ beside bin/ as in the build tree.
std::string library_dir();
// Makes library_dir() answer directory from now on: for a host that is a
// library loaded by another program (the nbdkit plugin), whose libraries
// lie beside itself rather than beside the program.
void set_library_dir(const std::string& directory);

// Where the plug-in built with this executable lives.
std::string default_plugin_path();

// A loaded shared library. open_library returns null and fills error on
// failure.
void* open_library(const std::string& path, std::string& error);
void* library_symbol(void* library, const char* name);
void close_library(void* library);

// Tells gettext where the catalogs of a domain live and that its texts are
// wanted in UTF-8.
void bind_catalog(const char* domain, const std::string& directory);

// Whether the process runs with the rights of the system's administrator
// (root, or an elevated token on Windows).
bool running_as_root();

bool is_terminal(std::FILE* stream);
// Columns of the terminal behind stream, or 0 when unknown.
int terminal_columns(std::FILE* stream);

// Writes all bytes to an open file descriptor; false on failure.
bool write_descriptor(int fd, const void* data, std::size_t size);
// Whether fd is an open descriptor the process may write to.
bool descriptor_writable(int fd);

// Switches a standard stream to binary output (no newline translation).
void set_binary(std::FILE* stream);

// Flushes a file's data to its storage; false on failure.
bool sync_file(std::FILE* file);

// Creates a file that must not exist yet and opens it for binary writing;
// null with errno set (EEXIST when it exists) on failure.
std::FILE* create_new_file(const std::string& path);

// Gives the finished file `from` the name `to`, in one atomic step. With
// replace an existing file of that name is replaced; without, the call fails
// with exists set when anything has the name, a dangling symbolic link too,
// even when it appeared a moment ago.
struct publish_result {
    bool ok = false;
    bool exists = false;
    std::string error;  // the system's reason when not ok
};
publish_result publish_file(const std::string& from, const std::string& to, bool replace);

// The longest name, in bytes, of a file in directory.
std::size_t longest_file_name(const std::string& directory);

}  // namespace host::platform
