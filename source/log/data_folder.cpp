// The data folder made the patch's own before the log, the lock file or the
// copy that runs after a restart is written there. The copy there runs
// with full rights at the next logon, so a folder that a standard user made
// first, or may write to, would let that user run code as administrator.
#include "log/log.h"

#include "platform/platform.h"

#include <cstdarg>

using namespace platform;

namespace
{

constexpr int SET_ASIDE_NAMES = 99;
constexpr int ATTEMPTS = 4;

bool format_name(char (&buffer)[MAX_PATH], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int whole = format_bounded(buffer, sizeof buffer, format, args);
    va_end(args);
    return whole != 0;
}

bool to_wide(const char* path, WCHAR (&wide)[MAX_PATH])
{
    return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) != 0;
}

// Renames what stands at folder (a link is renamed itself, never what it
// points to) to the first free "<folder> (set aside N)".
bool set_aside(const char* folder, char (&aside)[MAX_PATH])
{
    WCHAR from[MAX_PATH];
    WCHAR to[MAX_PATH];
    if (!to_wide(folder, from)) {
        return false;
    }
    for (int number = 1; number <= SET_ASIDE_NAMES; ++number) {
        if (!format_name(aside, "%s (set aside %d)", folder, number) || !to_wide(aside, to)) {
            return false;
        }
        if (MoveFileExW(from, to, 0)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != static_cast<DWORD>(ERROR_ALREADY_EXISTS) &&
            error != static_cast<DWORD>(ERROR_FILE_EXISTS)) {
            return false;
        }
    }
    return false;
}

const char* described(DWORD state)
{
    return state == PRIVATE_FOLDER_NOT_REAL ? "a link, a junction or a file"
                                            : "a folder that others may change";
}

} // namespace

data_folder_result secure_patch_data_folder(char* folder, std::size_t size)
{
    set_patch_data_folder_secured(false);
    if (size == 0) {
        return data_folder_result::no_place;
    }
    if (!data_folder_place(folder, size)) {
        folder[0] = '\0';
        return data_folder_result::no_place;
    }
    char aside[MAX_PATH] = "";
    DWORD found = PRIVATE_FOLDER_SOUND;
    // Another copy may make or set aside the folder at the same moment:
    // each step is looked at again.
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const DWORD state = check_private_folder(folder);
        if (state == PRIVATE_FOLDER_SOUND) {
            set_patch_data_folder_secured(true);
            if (aside[0] != '\0') {
                log_line("%s was %s: set aside as %s, and a new one made", folder, described(found), aside);
            }
            return data_folder_result::secured;
        }
        if (state == PRIVATE_FOLDER_MISSING) {
            if (!create_private_folder(folder)) {
                const DWORD error = GetLastError();
                // No application data folder to make it in: the run goes on
                // without a log and without a way back after a restart.
                if (error == static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) {
                    return data_folder_result::no_place;
                }
                if (error != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) {
                    return data_folder_result::unsafe;
                }
            }
        } else if (state == PRIVATE_FOLDER_FOREIGN || state == PRIVATE_FOLDER_NOT_REAL) {
            found = state;
            if (!set_aside(folder, aside)) {
                return data_folder_result::unsafe;
            }
        } else {
            return data_folder_result::unsafe;
        }
    }
    return data_folder_result::unsafe;
}
