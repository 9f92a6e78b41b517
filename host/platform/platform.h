// What the host needs from the operating system beyond standard C++: loading
// a library, the executable's directory, terminals, the user's language, file sync.
// One implementation file per platform (platform_posix.cpp, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <string>
#include <string_view>
#include <vector>

namespace host::platform {

// The program's arguments as UTF-8: on Windows taken from the wide command
// line (main's arguments are in the ANSI code page, which cannot hold every
// name), elsewhere argv as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Writes UTF-8 text to stream as the console shows it (WriteConsoleW) when
// the stream is a Windows console, and answers true; false, with nothing
// written, for every other stream, whose bytes go out unchanged.
bool write_console(std::FILE* stream, std::string_view text);

// std::fopen for a path in UTF-8.
std::FILE* open_file(const std::string& path, const char* mode);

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

// The user's language as the system names it ("de-DE"); empty where the
// environment alone names it.
std::string user_language();

// The locale with the user's way of writing numbers (decimal separator,
// thousands separator, grouping) where the C++ runtime cannot take it from
// the environment: on Windows from the user's locale name; elsewhere the
// locale as it is.
std::locale with_user_numbers(const std::locale& locale);

// The system's text for an errno value, in the user's language where the
// system has it (Windows: the message of the matching system error code).
std::string error_text(int error_number);

// Whether the terminal behind stream carries out escape sequences
// (colours, cursor moves): on a Windows console once virtual terminal
// processing could be switched on; false for a stream that is no terminal.
bool terminal_takes_escapes(std::FILE* stream);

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

// Asks the system to back [memory, memory + size) with huge pages, where it
// has them: a direct read into such memory reaches the device in a few
// large scatter-gather segments instead of one per 4 KiB page. memory and
// size are multiples of huge_page_bytes. Only a hint; nothing on failure.
constexpr std::size_t huge_page_bytes = 2 * 1024 * 1024;
void prefer_huge_pages(void* memory, std::size_t size);

// Switches a standard stream to binary output (no newline translation).
void set_binary(std::FILE* stream);

// Flushes a file's data to its storage; false on failure.
bool sync_file(std::FILE* file);

// Starts writing [offset, offset + length) of a file to its storage and
// returns without waiting, so that a copy's writes reach the disk while it
// reads on and the sync at its end has little left to do (a system holds
// gigabytes of unwritten data before it starts on its own). Only a hint:
// nothing on failure, or where the system has no such call.
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// Creates a file that must not exist yet and opens it for binary reading
// and writing; null with errno set (EEXIST when it exists) on failure.
std::FILE* create_new_file(const std::string& path);

// Opens a file for binary reading and writing in place, creating it when
// it does not exist; an existing file keeps its bytes. created says which.
// Null with errno set on failure.
std::FILE* open_in_place(const std::string& path, bool& created);

// Takes an exclusive advisory lock on an open file, held until it is
// closed, so that another kalo can tell a file being written from one whose
// writer is gone. Nothing where the system has no such locks.
void hold_lock(std::FILE* file);

// Whether a file that is still open can be renamed (POSIX: yes; Windows
// refuses while a handle is open without sharing for delete).
bool renames_open_files();

// Removes path when it is a regular file of this user that no process
// holds a lock on (see hold_lock): one left behind by a writer that died.
// False, with nothing removed, for anything else and where the system
// cannot tell.
bool remove_if_abandoned(const std::string& path);

// Moves a file's position to offset bytes from its start; false on failure.
bool seek_file(std::FILE* file, std::uint64_t offset);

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

// The length of an open file, its buffered writes flushed first; false,
// with errno set, on failure.
bool file_length(std::FILE* file, std::uint64_t& length);

// Makes a file at least length bytes long; what it gains reads as zeros
// and is left a hole where the file system has them. A longer file keeps
// its length. False, with errno set, on failure.
bool grow_file(std::FILE* file, std::uint64_t length);

// Whether [offset, offset + length) of a file may hold bytes that were
// written: false only where the system says the range is a hole or lies
// past the end (it then reads as zeros); true where it cannot tell. Moves
// the position of the file's descriptor: seek before the next write.
bool holds_data(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// Asks the file system to leave the parts of a file that are never written
// unallocated (Windows: the file's sparse attribute; POSIX file systems do
// so by themselves). Only a hint: nothing on failure.
void prefer_sparse(std::FILE* file);

// The longest name, in bytes, of a file in directory.
std::size_t longest_file_name(const std::string& directory);

}  // namespace host::platform
