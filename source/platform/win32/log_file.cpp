// The patch's log file and the local time its lines begin with. The log is
// opened for each text and closed again, so that nothing stays open should
// the process be ended, and a text is on disc before the call returns.
#include "platform/win32/internal.h"

using win32::seam_call;
using win32::seam_effect;

static_assert(sizeof(::SYSTEMTIME) == sizeof(platform::SYSTEMTIME), "same time record");

namespace
{

// The file itself, never what a link in its place points to: a link there
// is refused.
HANDLE open_for_appending(const char* path)
{
    HANDLE file =
        ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    if (file != INVALID_HANDLE_VALUE &&
        (!::GetFileInformationByHandle(file, &information) ||
         (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool write_at_end(HANDLE file, const char* text, DWORD length)
{
    DWORD written = 0;
    return ::SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
           ::WriteFile(file, text, length, &written, nullptr) && written == length &&
           ::FlushFileBuffers(file);
}

BOOL append(const char* path, const char* old_path, DWORD rotate_size, const char* text, DWORD length)
{
    HANDLE file = open_for_appending(path);
    if (file == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    const DWORD size = ::GetFileSize(file, nullptr);
    if (size != INVALID_FILE_SIZE && size >= rotate_size) {
        ::CloseHandle(file);
        ::MoveFileExA(path, old_path, MOVEFILE_REPLACE_EXISTING);
        file = open_for_appending(path);
        if (file == INVALID_HANDLE_VALUE) {
            return FALSE;
        }
    }
    const bool written = write_at_end(file, text, length);
    ::CloseHandle(file);
    return written ? TRUE : FALSE;
}

} // namespace

void platform::GetLocalTime(platform::SYSTEMTIME* time)
{
    seam_call(seam_effect::logs, __func__);
    ::GetLocalTime(reinterpret_cast<::SYSTEMTIME*>(time));
}

platform::BOOL platform::append_to_log(const char* path, const char* old_path, platform::DWORD rotate_size,
                                       const char* text, platform::DWORD length)
{
    seam_call(seam_effect::logs, __func__);
    const DWORD kept = ::GetLastError();
    const BOOL appended = append(path, old_path, rotate_size, text, length);
    ::SetLastError(kept);
    return appended;
}
