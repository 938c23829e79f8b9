// The patch's own executable: copied, put in place of a file whole, and
// recognised by its bytes, so that a copy torn by a kill or a full disc, or
// a copy of an older build, counts as no copy.
//
// Every copy and comparison reads the running image through a handle that
// lets nobody write, rename or delete the file, never by its path: a file
// someone put in the patch's place meanwhile would otherwise be installed
// as the elevated uninstaller and the copy that runs after a restart.
#include "log/log.h"
#include "registration/registration.h"

#include <cstdint>
#include <cstring>

using namespace platform;

namespace
{

constexpr std::size_t COMPARE_CHUNK = 8192;

// The handle that own_image_hold keeps for the whole run; null outside one.
HANDLE held_image = nullptr;

bool to_wide(const char* path, WCHAR (&wide)[MODULE_PATH_WIDE_SIZE])
{
    return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MODULE_PATH_WIDE_SIZE) != 0;
}

// The image for one copy or comparison: the held handle, or, where the run
// holds none (a first hold that failed, or a module's operation called on
// its own), one opened for this use alone, with the same check that the
// file is the running image. Invalid when neither can be had: then nothing
// is copied and nothing counts as the patch.
class own_image_use
{
  public:
    own_image_use()
    {
        if (held_image != nullptr) {
            handle_ = held_image;
            return;
        }
        temporary_.reset(open_own_image());
        handle_ = temporary_.valid() ? temporary_.get() : nullptr;
    }
    own_image_use(const own_image_use&) = delete;
    own_image_use& operator=(const own_image_use&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    bool rewind() const
    {
        return SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
    }

  private:
    handle_owner temporary_;
    HANDLE handle_ = nullptr;
};

// Up to size bytes; fewer only at the file's end. SIZE_MAX on failure.
std::size_t read_image(const own_image_use& image, BYTE* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        DWORD read = 0;
        if (!ReadFile(image.get(), buffer + done, static_cast<DWORD>(size - done), &read, nullptr)) {
            return SIZE_MAX;
        }
        if (read == 0) {
            break;
        }
        done += read;
    }
    return done;
}

// Both read chunk by chunk from their starts; equal when every chunk is and
// both end together.
bool same_content(const own_image_use& image, CRT_FILE* other)
{
    if (!image.rewind()) {
        return false;
    }
    static BYTE chunk_a[COMPARE_CHUNK];
    static BYTE chunk_b[COMPARE_CHUNK];
    for (;;) {
        const std::size_t own = read_image(image, chunk_a, COMPARE_CHUNK);
        if (own == SIZE_MAX || crt_fread(chunk_b, 1, COMPARE_CHUNK, other) != own ||
            std::memcmp(chunk_a, chunk_b, own) != 0) {
            return false;
        }
        if (own < COMPARE_CHUNK) {
            return crt_fread(chunk_b, 1, 1, other) == 0;
        }
    }
}

} // namespace

own_image_hold::own_image_hold()
{
    image_.reset(open_own_image());
    if (!image_.valid()) {
        error_ = GetLastError();
        log_line("The patch could not hold its own file %s (error %lu): it copies itself nowhere",
                 module_path, static_cast<unsigned long>(error_));
        return;
    }
    held_image = image_.get();
}

own_image_hold::~own_image_hold()
{
    if (image_.valid()) {
        held_image = nullptr;
    }
}

bool own_image_hold::held() const
{
    return image_.valid();
}

DWORD own_image_hold::error() const
{
    return error_;
}

int is_own_executable(const char* path)
{
    WCHAR wide[MODULE_PATH_WIDE_SIZE];
    if (!to_wide(path, wide)) {
        return 0;
    }
    const own_image_use image;
    CRT_FILE* other = image.valid() ? crt_wfopen(wide, "rb") : nullptr;
    const bool same = other != nullptr && same_content(image, other);
    if (other != nullptr) {
        crt_fclose(other);
    }
    return same ? 1 : 0;
}

int replace_with_own_executable(const char* destination, const char* temporary)
{
    WCHAR wide_destination[MODULE_PATH_WIDE_SIZE];
    WCHAR wide_temporary[MODULE_PATH_WIDE_SIZE];
    if (!to_wide(destination, wide_destination) || !to_wide(temporary, wide_temporary)) {
        return 0;
    }
    // A temporary copy left by an interrupted run is overwritten.
    if (!copy_own_executable(temporary, 1)) {
        DeleteFileW(wide_temporary);
        return 0;
    }
    if (!MoveFileExW(wide_temporary, wide_destination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(wide_temporary);
        return 0;
    }
    return 1;
}

int copy_own_executable(const char* destination, int replace_existing)
{
    WCHAR wide_destination[MODULE_PATH_WIDE_SIZE];
    if (!to_wide(destination, wide_destination)) {
        return 0;
    }
    const own_image_use image;
    return image.valid() && copy_file_from_handle(image.get(), wide_destination, replace_existing ? 0 : 1)
               ? 1
               : 0;
}
