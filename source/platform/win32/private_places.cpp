// Places only administrators may change: the lasting folder's rights, what
// stands at a path (never through a link), the run mutex that no standard
// user can hold, and the lock file beside it.
//
// Wine keeps no rights of its own for files: every file there reports the
// one Unix user as its owner and rights made from its mode bits. On Wine
// (and only there) that user counts as an owner the patch may trust; the
// rest of the test (a real folder, no one else may write) is the same.
#include "platform/win32/internal.h"

#include <aclapi.h>
#include <sddl.h>

using win32::seam;
using win32::seam_call;
using win32::seam_effect;

namespace
{

// Owner Administrators; nothing inherited; SYSTEM and Administrators full
// control, Users read and execute, each for the folder and what it holds.
constexpr char PRIVATE_RIGHTS[] = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The run mutex: owner Administrators, only Administrators and SYSTEM in.
constexpr char MUTEX_RIGHTS[] = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                               GENERIC_ALL;

// A security descriptor made from its text, freed with the owner.
class descriptor_owner
{
  public:
    explicit descriptor_owner(const char* text)
    {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor_,
                                                                    nullptr)) {
            descriptor_ = nullptr;
        }
    }
    ~descriptor_owner()
    {
        if (descriptor_ != nullptr) {
            ::LocalFree(descriptor_);
        }
    }
    descriptor_owner(const descriptor_owner&) = delete;
    descriptor_owner& operator=(const descriptor_owner&) = delete;
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

bool on_wine()
{
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool is_process_user(PSID sid)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    const bool same = ::GetTokenInformation(token, TokenUser, &info, sizeof info, &size) &&
                      ::EqualSid(info.user.User.Sid, sid);
    ::CloseHandle(token);
    return same;
}

bool is_administrators_or_system(PSID sid)
{
    return sid != nullptr && ::IsValidSid(sid) &&
           (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinLocalSystemSid));
}

bool trusted_owner(PSID owner)
{
    return is_administrators_or_system(owner) || (owner != nullptr && on_wine() && is_process_user(owner));
}

// True when an entry of the list lets anyone but the trusted owners write,
// rename, delete or change rights. Entries that only pass down to what the
// folder holds do not count; an entry of a kind not known here does.
bool others_may_write(PACL dacl, PSID owner)
{
    if (dacl == nullptr) {
        return true; // no list: everyone may do everything
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            return true;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return true;
        }
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & WRITE_RIGHTS) != 0 && !is_administrators_or_system(sid) &&
            !(trusted_owner(owner) && ::EqualSid(sid, owner))) {
            return true;
        }
    }
    return false;
}

platform::DWORD judge_open_folder(HANDLE folder)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(folder, &information)) {
        return platform::PRIVATE_FOLDER_UNKNOWN;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return platform::PRIVATE_FOLDER_NOT_REAL;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read =
        ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        ::SetLastError(read);
        return platform::PRIVATE_FOLDER_UNKNOWN;
    }
    const bool sound = trusted_owner(owner) && !others_may_write(dacl, owner);
    ::LocalFree(descriptor);
    return sound ? platform::PRIVATE_FOLDER_SOUND : platform::PRIVATE_FOLDER_FOREIGN;
}

bool to_wide(const char* path, wchar_t (&wide)[MAX_PATH])
{
    return ::MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) != 0;
}

// The mutex's owner decides whether it is an administrators' copy's.
bool owned_by_administrators(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const bool ours = is_administrators_or_system(owner);
    ::LocalFree(descriptor);
    return ours;
}

} // namespace

platform::DWORD platform::check_private_folder(const char* path)
{
    seam_call(seam_effect::looks, __func__);
    wchar_t wide[MAX_PATH];
    if (path == nullptr || !to_wide(path, wide)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return PRIVATE_FOLDER_UNKNOWN;
    }
    // The link itself, never what it points to.
    ::HANDLE folder = ::CreateFileW(
        wide, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        const ::DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PRIVATE_FOLDER_MISSING
                                                                              : PRIVATE_FOLDER_UNKNOWN;
    }
    const platform::DWORD verdict = judge_open_folder(folder);
    const ::DWORD error = ::GetLastError();
    ::CloseHandle(folder);
    ::SetLastError(error);
    return verdict;
}

platform::BOOL platform::create_private_folder(const char* path)
{
    seam_call(seam_effect::changes, __func__);
    const descriptor_owner rights(PRIVATE_RIGHTS);
    if (rights.get() == nullptr) {
        return FALSE;
    }
    SECURITY_ATTRIBUTES security{sizeof security, rights.get(), FALSE};
    return ::CreateDirectoryA(path, &security);
}

platform::HANDLE platform::create_admin_mutex(const char* name)
{
    seam_call(seam_effect::looks, __func__);
    const descriptor_owner rights(MUTEX_RIGHTS);
    if (rights.get() == nullptr) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES security{sizeof security, rights.get(), FALSE};
    ::HANDLE mutex = ::CreateMutexA(&security, FALSE, name);
    const ::DWORD error = ::GetLastError();
    if (mutex == nullptr) {
        return nullptr;
    }
    if (error == ERROR_ALREADY_EXISTS && !owned_by_administrators(mutex)) {
        ::CloseHandle(mutex);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ::SetLastError(error);
    return seam(mutex);
}

platform::HANDLE platform::lock_file_exclusively(const char* path)
{
    seam_call(seam_effect::looks, __func__);
    wchar_t wide[MAX_PATH];
    if (path == nullptr || !to_wide(path, wide)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return seam(INVALID_HANDLE_VALUE);
    }
    ::HANDLE file = ::CreateFileW(
        wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return seam(INVALID_HANDLE_VALUE);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return seam(INVALID_HANDLE_VALUE);
    }
    return seam(file);
}
