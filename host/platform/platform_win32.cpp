// The host's operating-system services on Windows. Paths are UTF-8 inside
// the host and UTF-16 at the system calls.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <limits>
#include <vector>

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

// "error N: the system's message" for a Win32 error code.
std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = buffer ? narrow(buffer, n) : std::string();
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    std::string text = "error " + std::to_string(code);
    return message.empty() ? text : text + ": " + message;
}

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

bool seek_file(std::FILE* file, std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) && _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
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
