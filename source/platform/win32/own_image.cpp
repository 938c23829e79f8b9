// The part of the seam that keeps what the elevated patch loads and copies
// out of other users' reach: the library search restricted to the system
// folder, the patch's own image held open and checked, copies written from
// that handle. One to one onto the real calls where there is one.
#include "platform/win32/internal.h"

#include <cstring>

using win32::real;
using win32::seam_call;
using win32::seam_effect;
using win32::wide;

namespace
{

// Not declared by every SDK the patch builds with (Windows 8, or Windows 7
// with update KB2533623, and later).
constexpr ::DWORD SEARCH_SYSTEM32_ONLY = 0x00000800; // LOAD_LIBRARY_SEARCH_SYSTEM32
using set_default_dll_directories_call = ::BOOL(WINAPI*)(::DWORD);
using set_dll_directory_call = ::BOOL(WINAPI*)(const char*);
// ntdll: STATUS_SUCCESS when both addresses lie in views of the same file.
using are_mapped_files_the_same_call = ::LONG(WINAPI*)(void*, void*);

constexpr ::DWORD COPY_CHUNK = 8192;

template <typename Call> Call system_call(const wchar_t* library, const char* name)
{
    const ::HMODULE module = ::GetModuleHandleW(library);
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Without the ntdll call (never seen on a system the patch runs on), the
// image's headers, as the loader mapped them, must equal the file's.
bool headers_match(const BYTE* image, const BYTE* view, ::SIZE_T view_size)
{
    const auto* dos = reinterpret_cast<const ::IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const ::IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const ::SIZE_T size = nt->OptionalHeader.SizeOfHeaders;
    return size <= view_size && std::memcmp(image, view, size) == 0;
}

// Whether file is the file the running process was loaded from: a view of
// it and the process's image must be views of one and the same file.
bool is_running_image(::HANDLE file)
{
    const ::HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        return false;
    }
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ::CloseHandle(mapping);
    if (view == nullptr) {
        return false;
    }
    void* image = ::GetModuleHandleW(nullptr);
    bool same = false;
    if (const auto same_file =
            system_call<are_mapped_files_the_same_call>(L"ntdll.dll", "NtAreMappedFilesTheSame")) {
        same = same_file(image, view) == 0;
    } else {
        ::MEMORY_BASIC_INFORMATION region = {};
        same =
            ::VirtualQuery(view, &region, sizeof region) != 0 &&
            headers_match(static_cast<const BYTE*>(image), static_cast<const BYTE*>(view), region.RegionSize);
    }
    ::UnmapViewOfFile(view);
    return same;
}

// The copy's content, from the source's start; false at the first failure.
bool write_all(::HANDLE source, ::HANDLE destination)
{
    if (::SetFilePointer(source, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        return false;
    }
    static BYTE chunk[COPY_CHUNK];
    for (;;) {
        ::DWORD read = 0;
        if (!::ReadFile(source, chunk, COPY_CHUNK, &read, nullptr)) {
            return false;
        }
        if (read == 0) {
            return ::FlushFileBuffers(destination) != 0;
        }
        ::DWORD written = 0;
        if (!::WriteFile(destination, chunk, read, &written, nullptr) || written != read) {
            return false;
        }
    }
}

} // namespace

// A library that is not one of the system's known ones is loaded by its
// full path in the system folder, never by its name alone: the search by
// name would look in the patch's own folder first.
::FARPROC win32::system_library_call(const char* library, const char* name)
{
    char path[MAX_PATH];
    const ::UINT length = ::GetSystemDirectoryA(path, MAX_PATH);
    const std::size_t library_length = std::strlen(library);
    if (length == 0 || length + 1 + library_length >= MAX_PATH) {
        return nullptr;
    }
    path[length] = '\\';
    std::memcpy(path + length + 1, library, library_length + 1);
    ::HMODULE module = ::GetModuleHandleA(path);
    if (module == nullptr) {
        module = ::LoadLibraryA(path);
    }
    return module != nullptr ? ::GetProcAddress(module, name) : nullptr;
}

int platform::restrict_library_search()
{
    seam_call(seam_effect::looks, __func__);
    if (const auto system_only =
            system_call<set_default_dll_directories_call>(L"kernel32.dll", "SetDefaultDllDirectories")) {
        if (system_only(SEARCH_SYSTEM32_ONLY)) {
            return 2;
        }
    }
    // Windows XP SP1 and later; the original XP has neither call.
    if (const auto set_directory = system_call<set_dll_directory_call>(L"kernel32.dll", "SetDllDirectoryA")) {
        if (set_directory("")) {
            return 1;
        }
    }
    return 0;
}

platform::HANDLE platform::open_own_image()
{
    seam_call(seam_effect::looks, __func__);
    static wchar_t path[32768];
    const ::DWORD length = ::GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    if (length == 0 || length >= sizeof path / sizeof path[0]) {
        return INVALID_HANDLE_VALUE;
    }
    // Shared for reading only: a rename, a delete or a write of the file now
    // fails with a sharing violation until the handle is closed.
    const ::HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    if (!is_running_image(file)) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_FILE_INVALID);
        return INVALID_HANDLE_VALUE;
    }
    return win32::seam(file);
}

platform::BOOL platform::ReadFile(platform::HANDLE file, void* buffer, platform::DWORD size,
                                  platform::DWORD* read, void* overlapped)
{
    seam_call(seam_effect::looks, __func__);
    win32::dword_param done(read);
    return ::ReadFile(real(file), buffer, size, done.get(), static_cast<::LPOVERLAPPED>(overlapped));
}

platform::DWORD platform::SetFilePointer(platform::HANDLE file, platform::LONG distance,
                                         platform::LONG* distance_high, platform::DWORD method)
{
    seam_call(seam_effect::looks, __func__);
    ::LONG high = distance_high != nullptr ? *distance_high : 0;
    const ::DWORD low =
        ::SetFilePointer(real(file), distance, distance_high != nullptr ? &high : nullptr, method);
    if (distance_high != nullptr) {
        *distance_high = high;
    }
    return low;
}

platform::BOOL platform::copy_file_from_handle(platform::HANDLE source, const platform::WCHAR* destination,
                                               platform::BOOL fail_if_exists)
{
    seam_call(seam_effect::changes, __func__);
    const ::HANDLE copy =
        ::CreateFileW(wide(destination), GENERIC_WRITE, 0, nullptr,
                      fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const bool whole = write_all(real(source), copy);
    const ::DWORD error = ::GetLastError();
    ::CloseHandle(copy);
    if (!whole) {
        ::DeleteFileW(wide(destination));
        ::SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
