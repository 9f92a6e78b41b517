// The host's operating-system services on Windows. Paths are UTF-8 inside
// the host and UTF-16 at the system calls.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <limits>
#include <vector>
#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/unicode.h"

namespace host::platform {

namespace {

std::wstring widen(const std::string& text) {
    std::u16string wide = utf8_to_utf16(text);
    return std::wstring(wide.begin(), wide.end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
    return utf16_to_utf8(std::u16string(text, text + length));
}

// The system's message for a Win32 error code, in the user's language,
// without its closing period and line end; empty when there is none.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = buffer ? narrow(buffer, n) : std::string();
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message;
}

// "error N: the system's message" for a Win32 error code.
std::string error_text(DWORD code) {
    const std::string message = system_message(code);
    std::string text = "error " + std::to_string(code);
    return message.empty() ? text : text + ": " + message;
}

// The Win32 error code that stands for an errno value of the C runtime's
// file functions, or 0.
DWORD win32_error_of(int error_number) {
    switch (error_number) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_IO_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    default: return 0;
    }
}

// A separator of the user's number format as one byte: an ASCII character
// as it is, a space of any width as a plain space (a byte of the host's
// UTF-8 texts cannot hold more); 0 for any other.
char separator_byte(const wchar_t* text) {
    if (!text[0] || text[1]) return 0;
    if (text[0] < 0x80) return static_cast<char>(text[0]);
    return text[0] == 0x00A0 || text[0] == 0x202F || text[0] == 0x2009 ? ' ' : 0;
}

// Windows' grouping ("3;0": threes all along; "3;2;0": three, then twos;
// "3": one group of three) as C++'s.
std::string grouping_of(const wchar_t* text) {
    std::string grouping;
    bool repeat = false;
    for (const wchar_t* p = text; *p;) {
        unsigned size = 0;
        while (*p >= L'0' && *p <= L'9') size = size * 10 + static_cast<unsigned>(*p++ - L'0');
        if (*p == L';') ++p;
        if (size == 0) {
            repeat = true;
            break;
        }
        grouping += static_cast<char>(std::min(size, 126u));
    }
    if (!grouping.empty() && !repeat) grouping += static_cast<char>(CHAR_MAX);
    return grouping;
}

class user_numpunct final : public std::numpunct<char> {
public:
    user_numpunct(char decimal, char thousands, std::string grouping)
        : decimal_(decimal), thousands_(thousands), grouping_(std::move(grouping)) {}

protected:
    char do_decimal_point() const override { return decimal_; }
    char do_thousands_sep() const override { return thousands_; }
    std::string do_grouping() const override { return grouping_; }

private:
    char decimal_, thousands_;
    std::string grouping_;
};

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

std::string executable_dir() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            std::string exe = narrow(path.data(), n);
            auto slash = exe.find_last_of("\\/");
            return slash == std::string::npos ? std::string() : exe.substr(0, slash);
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

// comp.dll lies beside kalo.exe, in the build tree and in the ZIP alike.
std::string library_dir() {
    std::string dir = executable_dir();
    return dir.empty() ? std::string(".") : dir;
}

std::string default_plugin_path() { return library_dir() + "\\comp.dll"; }

void* open_library(const std::string& path, std::string& error) {
    std::wstring wide = widen(path);
    HMODULE library = wide.empty() ? nullptr : LoadLibraryW(wide.c_str());
    if (!library) error = wide.empty() ? std::string("not a valid path") : error_text(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
}

bool write_console(std::FILE* stream, std::string_view text) {
    HANDLE handle = os_handle(_fileno(stream));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return false;
    std::fflush(stream);  // what went out through the stream first stays first
    const std::wstring wide = widen(std::string(text));
    const wchar_t* p = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
        if (!WriteConsoleW(handle, p, piece, &written, nullptr) || written == 0) break;
        p += written;
        left -= written;
    }
    return true;
}

std::FILE* open_file(const std::string& path, const char* mode) {
    const std::wstring wide_mode = widen(mode);
    return _wfopen(widen(path).c_str(), wide_mode.c_str());
}

std::string user_language() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    const int n = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    return n > 1 ? narrow(name, static_cast<std::size_t>(n - 1)) : std::string();
}

bool running_as_root() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                    elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

std::locale with_user_numbers(const std::locale& locale) {
    wchar_t decimal[8] = {}, thousands[8] = {}, grouping[16] = {};
    if (!GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 8) ||
        !GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STHOUSAND, thousands, 8) ||
        !GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SGROUPING, grouping, 16))
        return locale;
    const char point = separator_byte(decimal);
    const char separator = separator_byte(thousands);
    // Without a separator that can be written, no grouping at all.
    return std::locale(locale, new user_numpunct(point && point != ' ' ? point : '.', separator ? separator : ',',
                                                 separator ? grouping_of(grouping) : std::string()));
}

std::string error_text(int error_number) {
    if (const DWORD code = win32_error_of(error_number)) {
        const std::string message = system_message(code);
        if (!message.empty()) return message;
    }
    return std::generic_category().message(error_number);
}

bool terminal_takes_escapes(std::FILE* stream) {
    if (!is_terminal(stream)) return false;
    HANDLE handle = os_handle(_fileno(stream));
    DWORD mode = 0;
    // Not a console (a terminal emulator's pipe): escapes go to it as they are.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) return true;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(os_handle(_fileno(stream)), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool write_descriptor(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        unsigned piece = static_cast<unsigned>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
        int n = _write(fd, p, piece);
        if (n < 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool descriptor_writable(int fd) {
    HANDLE handle = os_handle(fd);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    // A write of no bytes is refused on a handle opened without write access.
    DWORD written = 0;
    return WriteFile(handle, "", 0, &written, nullptr) != FALSE;
}

void set_binary(std::FILE* stream) {
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

// Large pages on Windows need the lock-memory privilege and memory of
// their own (VirtualAlloc with MEM_LARGE_PAGES): not for a hint.
void prefer_huge_pages(void*, std::size_t) {}

// Windows' cache manager writes a file's data behind as it comes.
void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {}

bool sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return FlushFileBuffers(os_handle(_fileno(file))) != FALSE;
}

namespace {

// The descriptor as a stream, or null with errno as _fdopen left it (and
// the descriptor closed).
std::FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, mode);
    if (!file) {
        int saved = errno;
        _close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace

std::FILE* create_new_file(const std::string& path) {
    std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = _wopen(wide.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return stream_of(fd, "w+b");
}

std::FILE* open_in_place(const std::string& path, bool& created) {
    created = false;
    std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = _wopen(wide.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0 && errno == ENOENT) {
        fd = _wopen(wide.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        created = fd >= 0;
    }
    return stream_of(fd, "r+b");
}

// A file being written cannot be told from one left behind without a lock
// of the kind POSIX systems have: nothing is removed here.
void hold_lock(std::FILE*) {}

bool renames_open_files() { return false; }

bool remove_if_abandoned(const std::string&) { return false; }

bool seek_file(std::FILE* file, std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) && _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool file_length(std::FILE* file, std::uint64_t& length) {
    if (std::fflush(file) != 0) return false;
    const __int64 size = _filelengthi64(_fileno(file));
    if (size < 0) return false;
    length = static_cast<std::uint64_t>(size);
    return true;
}

bool grow_file(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
    const int fd = _fileno(file);
    const __int64 size = _filelengthi64(fd);
    if (size < 0) return false;
    if (static_cast<std::uint64_t>(size) >= length) return true;
    if (length > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    const errno_t error = _chsize_s(fd, static_cast<__int64>(length));
    if (error != 0) errno = error;
    return error == 0;
}

// FSCTL_QUERY_ALLOCATED_RANGES could tell; a copy writes its zeros instead.
bool holds_data(std::FILE*, std::uint64_t, std::uint64_t) { return true; }

void prefer_sparse(std::FILE* file) {
    DWORD returned = 0;
    DeviceIoControl(os_handle(_fileno(file)), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

publish_result publish_file(const std::string& from, const std::string& to, bool replace) {
    publish_result r;
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    r.ok = MoveFileExW(widen(from).c_str(), widen(to).c_str(), flags) != FALSE;
    if (!r.ok) {
        DWORD code = GetLastError();
        r.exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
        r.error = error_text(code);
    }
    return r;
}

// NTFS and exFAT take 255 UTF-16 units; 255 bytes of UTF-8 never hold more.
std::size_t longest_file_name(const std::string&) { return 255; }

}  // namespace host::platform
