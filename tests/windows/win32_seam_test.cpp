// Checks of the Win32 backend against the real system (run under Wine or on
// Windows): the records and numbers it translates, the shell and COM calls
// the patch relies on. Everything goes through the seam.
#include "both/both.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace platform;

namespace
{

// Fill byte set into buffers before a call, so bytes the call leaves alone can be told from bytes
// it wrote.
constexpr unsigned char POISON = 0xbd;

// Returns the system folder, or an empty string when the call fails (0) or the path would not fit
// (a length at MAX_PATH or above).
std::string system_directory()
{
    char buffer[MAX_PATH] = "";
    const UINT length = GetSystemDirectoryA(buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(buffer) : std::string();
}

// True only for a path that exists and is a directory; INVALID_FILE_ATTRIBUTES covers a missing
// path.
bool is_directory(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// True only for a path that exists and is not a directory.
bool is_file(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Wine keeps its own settings under HKLM\Software\Wine; Windows has no such key.
bool running_under_wine()
{
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Wine", &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Binary mode stops newline translation. An ASSERT inside this void helper ends only the helper,
// not the calling test.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Converts through the ANSI code page into a MAX_PATH buffer. Text that is too long or cannot be
// converted gives an empty string.
std::u16string to_wide(const std::string& text)
{
    WCHAR wide[MAX_PATH] = {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, MAX_PATH);
    return length > 0 ? std::u16string(wide) : std::u16string();
}

// A shell operation on one path (the list ends with a second NUL).
int shell_operation(UINT function, const std::string& from, const std::string& to = "")
{
    // The string keeps the added NUL in its size and c_str adds another, giving the double NUL
    // that ends the shell's path list.
    const std::string from_list = from + '\0';
    const std::string to_list = to + '\0';
    SHFILEOPSTRUCTA operation = {};
    operation.wFunc = function;
    operation.pFrom = from_list.c_str();
    // pTo stays null for operations without a target, such as FO_DELETE.
    operation.pTo = to.empty() ? nullptr : to_list.c_str();
    // These flags stop the shell from asking, showing progress or showing error dialogs, so a test
    // cannot block on a window.
    operation.fFlags = FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
    // Returns the shell's own result, which is 0 on success.
    return SHFileOperationA(&operation);
}

// A fresh folder under the temporary folder for each test, with COM
// initialised as the patch's entry point does.
class win32_seam_test : public both_backends_test
{
  protected:
    // Each test gets a new folder named from the tick count and a process-wide sequence number, so
    // quick or repeated tests never share one.
    void SetUp() override
    {
        both_backends_test::SetUp();
        // CoInitialize returns S_OK or S_FALSE, neither of them negative; the shell link calls
        // below need COM.
        ASSERT_GE(CoInitialize(nullptr), 0);
        char temp[MAX_PATH] = "";
        const DWORD length = GetTempPathA(MAX_PATH, temp);
        ASSERT_GT(length, 0u);
        // A length at MAX_PATH or above means the temporary path did not fit.
        ASSERT_LT(length, MAX_PATH);
        static int sequence = 0;
        folder_ = std::string(temp) + "kestova-seam-" + std::to_string(GetTickCount()) + "-" +
                  std::to_string(++sequence);
        ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
    }
    void TearDown() override
    {
        // Only a folder that SetUp created is deleted; if SetUp stopped early, folder_ is still
        // empty.
        if (!folder_.empty()) {
            // The folder is deleted through the shell so its contents go with it.
            shell_operation(FO_DELETE, folder_);
        }
        // Balances the CoInitialize in SetUp and runs before the base TearDown.
        CoUninitialize();
        both_backends_test::TearDown();
    }
    std::string path(const std::string& name) const { return folder_ + "\\" + name; }

    std::string folder_;
};

// ---------------------------------------------------------------------------
// Shortcut files.

struct link_texts {
    // Result of shell_link_load; the three texts are copied out whatever it is.
    HRESULT result;
    std::string target;
    std::string arguments;
    std::string description;
};

// The buffers are not cleared first, so shell_link_load has to write a terminated string into each
// one. missing_shortcut_fails_to_load relies on that for the target even when the load fails.
link_texts load_link(const std::string& shortcut)
{
    char target[MAX_PATH];
    char arguments[MAX_PATH];
    char description[MAX_PATH];
    const std::u16string wide = to_wide(shortcut);
    const HRESULT result =
        shell_link_load(nullptr, wide.c_str(), target, MAX_PATH, arguments, MAX_PATH, description, MAX_PATH);
    return {result, target, arguments, description};
}

TEST_F(win32_seam_test, shortcut_keeps_target_arguments_and_description)
{
    const std::string target = path("setup_is.exe");
    write_file(target, "MZ");
    const std::string shortcut = path("Uninstall Kestova 2.lnk");
    // Arguments with spaces and a braced code, of the kind an uninstall shortcut carries; they
    // must come back unchanged.
    const char arguments[] = "-runfromtemp -l0x0009 -removeonly {5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}";

    ASSERT_EQ(shell_link_save(to_wide(shortcut).c_str(), target.c_str(), arguments, "Uninstall Kestova 2"),
              S_OK);
    ASSERT_TRUE(is_file(shortcut));

    const link_texts loaded = load_link(shortcut);
    ASSERT_GE(loaded.result, 0);
    // Compared without regard to case, as Windows paths are.
    EXPECT_STRCASEEQ(loaded.target.c_str(), target.c_str());
    EXPECT_EQ(loaded.arguments, arguments);
    EXPECT_EQ(loaded.description, "Uninstall Kestova 2");
}

TEST_F(win32_seam_test, shortcut_target_is_read_unexpanded)
{
    const std::string shortcut = path("raw.lnk");
    // An environment variable in the target checks that the load returns the stored text, not an
    // expanded path.
    const char target[] = "%SystemRoot%\\system32\\cmd.exe";
    ASSERT_EQ(shell_link_save(to_wide(shortcut).c_str(), target, "", ""), S_OK);

    const link_texts loaded = load_link(shortcut);
    ASSERT_GE(loaded.result, 0);
    // Known difference: Wine 8's SetPath takes such a path as relative to the
    // current folder and stores it expanded. Reported, not hidden; the test
    // holds on Windows and passes here too once Wine keeps the raw path.
    if (running_under_wine() && _stricmp(loaded.target.c_str(), target) != 0) {
        GTEST_SKIP() << "todo_wine: raw target read back as \"" << loaded.target << "\"";
    }
    EXPECT_STRCASEEQ(loaded.target.c_str(), target);
}

TEST_F(win32_seam_test, long_shortcut_texts_are_cut_to_the_capacity)
{
    const std::string target = path("t.exe");
    write_file(target, "MZ");
    const std::string shortcut = path("long.lnk");
    // 200 characters are far beyond the 16 offered on load, so each text has to be cut.
    const std::string arguments(200, 'a');
    const std::string description(200, 'd');
    ASSERT_EQ(
        shell_link_save(to_wide(shortcut).c_str(), target.c_str(), arguments.c_str(), description.c_str()),
        S_OK);

    // The load is offered 16 bytes although each buffer holds 64; bytes 16 to 63 must keep the
    // poison.
    constexpr int capacity = 16;
    unsigned char target_buffer[64];
    unsigned char arguments_buffer[64];
    unsigned char description_buffer[64];
    std::memset(target_buffer, POISON, sizeof(target_buffer));
    std::memset(arguments_buffer, POISON, sizeof(arguments_buffer));
    std::memset(description_buffer, POISON, sizeof(description_buffer));
    // The result is not checked; only the cutting and the untouched tails matter here.
    shell_link_load(nullptr, to_wide(shortcut).c_str(), reinterpret_cast<char*>(target_buffer), capacity,
                    reinterpret_cast<char*>(arguments_buffer), capacity,
                    reinterpret_cast<char*>(description_buffer), capacity);

    for (const unsigned char* buffer : {target_buffer, arguments_buffer, description_buffer}) {
        // Each text must end with a NUL inside the 16 bytes, which leaves at most 15 characters.
        EXPECT_LT(strnlen(reinterpret_cast<const char*>(buffer), capacity), static_cast<size_t>(capacity));
        for (size_t i = capacity; i < sizeof(target_buffer); ++i) {
            ASSERT_EQ(buffer[i], POISON) << "byte " << i << " written past the capacity";
        }
    }
}

TEST_F(win32_seam_test, missing_shortcut_fails_to_load)
{
    // A shortcut that does not exist gives a negative HRESULT and an empty target.
    const link_texts loaded = load_link(path("missing.lnk"));
    EXPECT_LT(loaded.result, 0);
    EXPECT_EQ(loaded.target, "");
}

TEST_F(win32_seam_test, shortcut_cannot_be_saved_into_a_missing_folder)
{
    // The path passes through a folder that does not exist.
    const std::string shortcut = path("no such folder\\x.lnk");
    EXPECT_LT(shell_link_save(to_wide(shortcut).c_str(), "C:\\x.exe", "", ""), 0);
    EXPECT_FALSE(is_file(shortcut));
}

// ---------------------------------------------------------------------------
// Files and folders.

TEST_F(win32_seam_test, folder_is_renamed_with_its_contents)
{
    // The shell renames the folder to another braced name and takes its contents with it.
    const std::string from = path("{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}");
    const std::string to = path("{00000000-0000-0000-0000-000000000000}");
    ASSERT_TRUE(CreateDirectoryA(from.c_str(), nullptr));
    write_file(from + "\\setup.exe", "MZ-setup");

    EXPECT_EQ(shell_operation(FO_RENAME, from, to), 0);
    EXPECT_FALSE(is_directory(from));
    EXPECT_EQ(read_file(to + "\\setup.exe"), "MZ-setup");
}

TEST_F(win32_seam_test, folder_is_deleted_with_its_contents)
{
    const std::string doomed = path("doomed");
    ASSERT_TRUE(CreateDirectoryA(doomed.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((doomed + "\\inner").c_str(), nullptr));
    write_file(doomed + "\\inner\\file.txt", "x");

    // A folder holding a nested folder and a file is removed in one shell call.
    EXPECT_EQ(shell_operation(FO_DELETE, doomed), 0);
    EXPECT_EQ(GetFileAttributesA(doomed.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(win32_seam_test, copy_refuses_to_overwrite_when_asked)
{
    const std::string source = path("new.exe");
    const std::string destination = path("old.exe");
    write_file(source, "new");
    write_file(destination, "old");

    SetLastError(0);
    // The third argument is bFailIfExists. Set to 1, the existing file is kept and the error is
    // ERROR_FILE_EXISTS.
    EXPECT_FALSE(CopyFileA(source.c_str(), destination.c_str(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(read_file(destination), "old");

    // With 0 the copy replaces the old content.
    EXPECT_TRUE(CopyFileA(source.c_str(), destination.c_str(), 0));
    EXPECT_EQ(read_file(destination), "new");
}

TEST_F(win32_seam_test, c_runtime_streams_seek_tell_and_read)
{
    // A 300-byte file holds 0x40 at offset 60 and "PE" at 64, the header layout of the PE format.
    std::string bytes(300, '\0');
    bytes[60] = 0x40;
    bytes[64] = 'P';
    bytes[65] = 'E';
    const std::string file_name = path("setup.exe");
    write_file(file_name, bytes);

    CRT_FILE* file = crt_fopen(file_name.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Seeking to the end and telling gives the size, 300.
    EXPECT_EQ(crt_fseek(file, 0, CRT_SEEK_END), 0);
    EXPECT_EQ(crt_ftell(file), 300);
    EXPECT_EQ(crt_fseek(file, 60, CRT_SEEK_SET), 0);
    unsigned char header[6] = {};
    // Reads 6 bytes from offset 60: index 0 is the 0x40, and indices 4 and 5 are the 'P' and 'E'
    // at offsets 64 and 65.
    EXPECT_EQ(crt_fread(header, 1, sizeof(header), file), sizeof(header));
    EXPECT_EQ(crt_fclose(file), 0);
    EXPECT_EQ(header[0], 0x40);
    EXPECT_EQ(header[4], 'P');
    EXPECT_EQ(header[5], 'E');

    // A missing file opens to null.
    EXPECT_EQ(crt_fopen(path("missing.exe").c_str(), "rb"), nullptr);
}

TEST_F(win32_seam_test, fixed_drive_c_is_listed)
{
    char drives[512];
    std::memset(drives, POISON, sizeof(drives));
    // The result is the list length without its final NUL; 0 means failure, and a value at the
    // buffer size or above means the buffer was too small.
    const DWORD length = GetLogicalDriveStringsA(sizeof(drives), drives);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof(drives));

    bool found_c = false;
    // The list holds NUL-ended roots and finishes with an empty string; each step skips one root
    // and its terminator.
    for (const char* root = drives; *root; root += std::strlen(root) + 1) {
        // The drive letter may come back in either case.
        found_c = found_c || std::strcmp(root, "C:\\") == 0 || std::strcmp(root, "c:\\") == 0;
    }
    EXPECT_TRUE(found_c);
    EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);

    char label[512] = "";
    char file_system[512] = "";
    DWORD component_length = 0;
    DWORD flags = 0;
    // A maximum component length above 0 shows that the volume record was filled in.
    EXPECT_TRUE(GetVolumeInformationA("C:\\", label, sizeof(label), nullptr, &component_length, &flags,
                                      file_system, sizeof(file_system)));
    EXPECT_GT(component_length, 0u);
}

// ---------------------------------------------------------------------------
// Programs, mutexes and special folders.

TEST_F(win32_seam_test, starting_a_missing_program_answers_file_not_found)
{
    // ShellExecuteA reports errors as values up to 32, and 2 is file not found.
    const INT_PTR result =
        ShellExecuteA(nullptr, nullptr, path("missing.exe").c_str(), nullptr, nullptr, SW_SHOW);
    EXPECT_EQ(result, 2);
}

TEST_F(win32_seam_test, started_program_hands_back_its_process)
{
    const std::string shell = system_directory() + "\\cmd.exe";
    SHELLEXECUTEINFOA info = {};
    // NOCLOSEPROCESS makes the call hand back the process handle, which the test must close;
    // FLAG_NO_UI keeps error dialogs away.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = shell.c_str();
    info.lpParameters = "/c exit 0";
    info.nShow = SW_HIDE;

    ASSERT_TRUE(ShellExecuteExA(&info));
    // An hInstApp above 32 means success.
    EXPECT_GT(info.hInstApp, 32);
    ASSERT_NE(info.hProcess, nullptr);
    // Waits up to 60 seconds for cmd to exit.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(info.hProcess));
}

TEST_F(win32_seam_test, mutex_that_nobody_created_cannot_be_opened)
{
    // The last error is cleared so the ERROR_FILE_NOT_FOUND checked next comes from this call.
    SetLastError(0);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, 0, "KESTOVA-TESTS-NO-SUCH-MUTEX"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(win32_seam_test, programs_folder_of_all_users_is_a_folder)
{
    PIDLIST_ABSOLUTE id_list = nullptr;
    // The returned ID list must be freed with ILFree. That happens before the conversion result is
    // checked, so it is freed on both paths.
    ASSERT_GE(SHGetSpecialFolderLocation(nullptr, CSIDL_COMMON_PROGRAMS, &id_list), 0);
    ASSERT_NE(id_list, nullptr);
    char folder[MAX_PATH] = "";
    const BOOL converted = SHGetPathFromIDListA(id_list, folder);
    ILFree(id_list);
    ASSERT_TRUE(converted);
    EXPECT_TRUE(is_directory(folder)) << folder;
}

// ---------------------------------------------------------------------------
// System information.

TEST_F(win32_seam_test, system_file_version_block_has_the_fixed_file_information)
{
    const std::string file = system_directory() + "\\kernel32.dll";
    // handle starts at 1 so that the check for 0 proves the call wrote it.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);

    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
    void* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" returns the VS_FIXEDFILEINFO record inside the block.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &fixed, &length));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    // 0xFEEF04BD is the signature every fixed file information record carries.
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    EXPECT_GT(info->dwFileVersionMS, 0u);
}

TEST_F(win32_seam_test, version_record_size_is_the_callers)
{
    OSVERSIONINFOA info = {};
    // The size field must hold the record's own size before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_GE(info.dwMajorVersion, 5u);

    // Sizes 12 and 4096 match no version record, so the call must refuse them and leave the record
    // as it was.
    for (const DWORD wrong_size : {12u, 4096u}) {
        OSVERSIONINFOA wrong = {};
        wrong.dwOSVersionInfoSize = wrong_size;
        EXPECT_FALSE(GetVersionExA(&wrong)) << "size " << wrong_size;
        EXPECT_EQ(wrong.dwMajorVersion, 0u);
    }
}

TEST_F(win32_seam_test, directx_diagnostics_report_typed_version_properties)
{
    DXDIAG_SESSION* session = nullptr;
    // The session must be closed with dxdiag_close at the end.
    ASSERT_GE(dxdiag_open_system_info(&session), 0);
    ASSERT_NE(session, nullptr);

    DXDIAG_PROPERTY major = {};
    EXPECT_GE(dxdiag_get_property(session, u"dwDirectXVersionMajor", &major), 0);
    EXPECT_EQ(major.vt, VT_UI4);
    EXPECT_GE(major.ulVal, 9u);

    DXDIAG_PROPERTY letter = {};
    // Unit 63 is made nonzero beforehand. After the call it must be 0, so the text is terminated
    // within its 64 units whatever its length.
    letter.bstrVal[63] = u'x';
    EXPECT_GE(dxdiag_get_property(session, u"szDirectXVersionLetter", &letter), 0);
    EXPECT_EQ(letter.vt, VT_BSTR);
    EXPECT_FALSE(letter.bstr_is_null);
    EXPECT_EQ(letter.bstrVal[63], 0) << "the text ends within its 64 units";

    DXDIAG_PROPERTY missing = {};
    // A property name that does not exist gives a negative result.
    EXPECT_LT(dxdiag_get_property(session, u"szNoSuchKestovaProperty", &missing), 0);
    dxdiag_close(session);
}

TEST(win32_process, exit_process_ends_with_the_given_code)
{
    // EXPECT_EXIT runs exit_process in a child process and checks that the child exits with code
    // 7.
    EXPECT_EXIT(exit_process(7), ::testing::ExitedWithCode(7), "");
}

// ---------------------------------------------------------------------------
// In-place shortcut rewrites, program chains in job objects, wide names.

bool replace_code(char* arguments, int capacity, void* context)
{
    // Rewrite callback: it writes the code given as context over the 38 characters from the first
    // '{'. It refuses when there is no brace or the text already reaches the capacity. 38 is the
    // length of a braced code such as new_code.
    char* brace = std::strchr(arguments, '{');
    if (brace == nullptr || static_cast<int>(std::strlen(arguments)) >= capacity) {
        return false;
    }
    // The context's NUL is not copied, so the text after the old code stays.
    std::memcpy(brace, static_cast<const char*>(context), 38);
    return true;
}

TEST_F(win32_seam_test, a_rewrite_changes_the_arguments_only)
{
    const std::string target = path("setup_is.exe");
    write_file(target, "MZ");
    const std::string shortcut = path("Uninstall Kestova 3.lnk");
    ASSERT_EQ(shell_link_save(to_wide(shortcut).c_str(), target.c_str(),
                              "-removeonly -f{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5} tail",
                              "Uninstall Kestova 3"),
              S_OK);
    char new_code[] = "{C41E7D08-93A2-4F6B-B85D-61F09E2A7C34}";
    // 512 is the capacity handed to the callback; these arguments fit, so the rewrite succeeds.
    EXPECT_EQ(shell_link_rewrite_arguments(to_wide(shortcut).c_str(), 512, replace_code, new_code), S_OK);
    const link_texts loaded = load_link(shortcut);
    ASSERT_GE(loaded.result, 0);
    // Only the code changed; the target and description below are kept.
    EXPECT_EQ(loaded.arguments, "-removeonly -f{C41E7D08-93A2-4F6B-B85D-61F09E2A7C34} tail");
    EXPECT_STRCASEEQ(loaded.target.c_str(), target.c_str());
    EXPECT_EQ(loaded.description, "Uninstall Kestova 3");
}

TEST_F(win32_seam_test, a_rewrite_refuses_arguments_that_do_not_fit_and_writes_nothing)
{
    const std::string shortcut = path("long.lnk");
    const std::string arguments = "-f{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}" + std::string(300, 'a');
    // The target t.exe is never written, and the save still succeeds.
    ASSERT_EQ(shell_link_save(to_wide(shortcut).c_str(), path("t.exe").c_str(), arguments.c_str(), "d"),
              S_OK);
    // The file's bytes before the rewrite, to show that a refused rewrite leaves the shortcut
    // untouched.
    const std::string before = read_file(shortcut);
    char new_code[] = "{C41E7D08-93A2-4F6B-B85D-61F09E2A7C34}";
    // The arguments run beyond the 260 offered, so the rewrite ends with ERROR_INSUFFICIENT_BUFFER
    // as an HRESULT.
    EXPECT_EQ(shell_link_rewrite_arguments(to_wide(shortcut).c_str(), 260, replace_code, new_code),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(read_file(shortcut), before);
    // A missing shortcut also fails, with a negative result.
    EXPECT_LT(shell_link_rewrite_arguments(to_wide(path("missing.lnk")).c_str(), 260, replace_code, new_code),
              0);
}

TEST_F(win32_seam_test, a_chain_started_suspended_in_a_job_is_counted_until_its_last_process_ends)
{
    const std::string cmd = system_directory() + "\\cmd.exe";
    // The first process starts a second one and ends at once.
    std::string line = "\"" + cmd + "\" /c start \"\" /b ping -n 3 127.0.0.1";
    // CreateProcessA may write into the command line, so it is passed as a writable, NUL-ended
    // buffer.
    std::vector<char> command_line(line.begin(), line.end());
    command_line.push_back('\0');
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // BREAKAWAY_OK only allows a child to leave the job when it asks to; children stay in the job
    // otherwise.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
    STARTUPINFOA startup = {STARTF_USESHOWWINDOW, SW_HIDE};
    PROCESS_INFORMATION started = {};
    // The process starts suspended so it can join the job before it runs; whatever it starts after
    // that belongs to the job too.
    ASSERT_TRUE(CreateProcessA(cmd.c_str(), command_line.data(), nullptr, nullptr, 0, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &started));
    EXPECT_TRUE(AssignProcessToJobObject(job, started.hProcess));
    // ResumeThread returns the previous suspend count, which is 1 for a process created suspended.
    EXPECT_EQ(ResumeThread(started.hThread), 1u);
    // cmd itself ends quickly because start /b does not wait for ping.
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 20000), WAIT_OBJECT_0);

    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    DWORD length = 0;
    const DWORD began = GetTickCount();
    // Polls every 50 ms, for at most 20 seconds, until no process in the job is active.
    do {
        Sleep(50);
        ASSERT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                              sizeof(accounting), &length));
    } while (accounting.ActiveProcesses != 0 && GetTickCount() - began < 20000);
    EXPECT_EQ(length, sizeof(accounting));
    EXPECT_EQ(accounting.ActiveProcesses, 0u);
    // At least two processes: cmd and the ping it started.
    EXPECT_GE(accounting.TotalProcesses, 2u) << "the process the first one started belongs to the job";

    // A buffer one byte short is refused with ERROR_BAD_LENGTH.
    EXPECT_FALSE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                           sizeof(accounting) - 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    CloseHandle(job);
}

// Toolhelp lists every process with the id of the process that started it,
// and a process opened again by its id tells the same creation time as the
// handle its start gave.
TEST_F(win32_seam_test, a_process_snapshot_names_each_process_s_parent)
{
    const std::string cmd = system_directory() + "\\cmd.exe";
    // ping -n 4 keeps cmd alive for several seconds, long enough for the snapshot and the
    // reopening below.
    std::string line = "\"" + cmd + "\" /c ping -n 4 127.0.0.1";
    std::vector<char> command_line(line.begin(), line.end());
    command_line.push_back('\0');
    STARTUPINFOA startup = {STARTF_USESHOWWINDOW, SW_HIDE};
    PROCESS_INFORMATION started = {};
    ASSERT_TRUE(CreateProcessA(cmd.c_str(), command_line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                               &startup, &started));
    // Gives cmd a second to start ping before the snapshot is taken.
    Sleep(1000);

    DWORD child = 0;
    int listed = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry = {};
    for (BOOL found = Process32First(snapshot, &entry); found; found = Process32Next(snapshot, &entry)) {
        ++listed;
        if (entry.th32ParentProcessID == started.dwProcessId) {
            child = entry.th32ProcessID;
        }
    }
    // The walk ends with ERROR_NO_MORE_FILES.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_GE(listed, 2);
    EXPECT_NE(child, 0u) << "the process cmd.exe started names it as its parent";
    EXPECT_TRUE(CloseHandle(snapshot));

    FILETIME times[4] = {};
    // The creation time from the handle CreateProcess gave becomes the reference.
    ASSERT_TRUE(GetProcessTimes(started.hProcess, &times[0], &times[1], &times[2], &times[3]));
    // Both the limited and the full query right must be enough to read the times.
    for (DWORD access :
         {SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, SYNCHRONIZE | PROCESS_QUERY_INFORMATION}) {
        HANDLE again = OpenProcess(access, 0, started.dwProcessId);
        ASSERT_NE(again, nullptr) << access;
        // The creation time is filled with the poison first, so a call that writes nothing cannot
        // pass.
        FILETIME created = {POISON, POISON};
        FILETIME rest[3] = {};
        EXPECT_TRUE(GetProcessTimes(again, &created, &rest[0], &rest[1], &rest[2])) << access;
        EXPECT_EQ(created.dwLowDateTime, times[0].dwLowDateTime) << access;
        EXPECT_EQ(created.dwHighDateTime, times[0].dwHighDateTime) << access;
        CloseHandle(again);
    }
    // The process is left to finish before its handles are closed.
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
}

TEST_F(win32_seam_test, the_wide_module_name_and_copy_take_any_characters)
{
    WCHAR module[1024] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, 1024);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 1024u);
    // The name contains U+03A9, a character the narrow code page may not hold.
    const std::u16string copy = to_wide(folder_) + u"\\\u03a9mega.exe";
    // The third argument 1 refuses an existing file, so the first copy creates the file and the
    // second must fail.
    ASSERT_TRUE(CopyFileW(module, copy.c_str(), 1));
    EXPECT_FALSE(CopyFileW(module, copy.c_str(), 1)) << "never over an existing file";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // The narrow form of the name cannot reach the file.
    constexpr DWORD no_best_fit = 0x400; // WC_NO_BEST_FIT_CHARS: "?", as the narrow calls give
    char narrow[MAX_PATH] = "";
    ASSERT_GT(WideCharToMultiByte(CP_ACP, no_best_fit, copy.c_str(), -1, narrow, MAX_PATH, nullptr, nullptr),
              0);
    // With best fit off, omega becomes '?', which no Windows file name can contain, so the narrow
    // lookup finds nothing.
    EXPECT_NE(std::strchr(narrow, '?'), nullptr);
    EXPECT_EQ(GetFileAttributesA(narrow), INVALID_FILE_ATTRIBUTES);
}

// The test program's own image, held: another open for writing, a rename
// and a delete of its file are refused until the handle is closed, and the
// copy made from the handle is the file byte for byte.
TEST_F(win32_seam_test, the_held_own_image_is_locked_and_copied_whole)
{
    WCHAR module[1024] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, 1024);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 1024u);
    char narrow_module[1024] = "";
    // The narrow module name is needed for the C runtime open and for the byte comparison.
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, module, -1, narrow_module, 1024, nullptr, nullptr), 0);

    // handle_owner wraps the held image; close() below releases it before the renames are tried.
    handle_owner image(open_own_image());
    ASSERT_TRUE(image.valid()) << "error " << GetLastError();
    const std::u16string aside = to_wide(folder_) + u"\\moved.exe";
    EXPECT_FALSE(MoveFileExW(module, aside.c_str(), 0)) << "the running file was renamed while held";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(module));
    // Opening for append is a write open, and it must fail while the image is held.
    CRT_FILE* writer = crt_fopen(narrow_module, "ab");
    EXPECT_EQ(writer, nullptr) << "the running file was opened for writing while held";
    if (writer != nullptr) {
        crt_fclose(writer);
    }

    const std::u16string copy = to_wide(folder_) + u"\\copy.exe";
    // The third argument 1 refuses an existing target, as with CopyFileW.
    ASSERT_TRUE(copy_file_from_handle(image.get(), copy.c_str(), 1));
    EXPECT_FALSE(copy_file_from_handle(image.get(), copy.c_str(), 1)) << "never over an existing file";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // With 0 the copy may replace the earlier one.
    ASSERT_TRUE(copy_file_from_handle(image.get(), copy.c_str(), 0));
    // Compares the copy byte for byte with the module file read through its narrow name.
    EXPECT_EQ(read_file(path("copy.exe")), read_file(narrow_module));

    image.close();
    // Released, the file may be renamed as before (and is put back).
    ASSERT_TRUE(MoveFileExW(module, aside.c_str(), 0));
    // Moved straight back so the test program's file is where it was.
    ASSERT_TRUE(MoveFileExW(aside.c_str(), module, 0));
}

// ---------------------------------------------------------------------------
// Registry numbers carried in and out of the real calls.

class win32_registry_test : public both_backends_test
{
};

TEST_F(win32_registry_test, create_reports_new_then_existing_key)
{
    // The first call is expected to create the scratch key and the second to open it; the
    // disposition tells which happened.
    for (const DWORD expected : {REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY}) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SCRATCH_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, expected);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

TEST_F(win32_registry_test, key_information_fills_only_the_counts_asked_for)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SCRATCH_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key, "Child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &child, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(child);
    // sizeof includes the terminating NUL, so the stored REG_SZ is terminated.
    const BYTE text[] = "C:\\Program Files\\Kestova";
    ASSERT_EQ(RegSetValueExA(key, "InstallLocation", 0, REG_SZ, text, sizeof(text)), ERROR_SUCCESS);
    // Only 2 bytes are stored, so value A holds the first two characters without a NUL.
    ASSERT_EQ(RegSetValueExA(key, "A", 0, REG_SZ, text, 2), ERROR_SUCCESS);

    // The counts start at 99 so each one the call writes is seen to change; pointers left null ask
    // for nothing.
    DWORD sub_keys = 99;
    DWORD values = 99;
    DWORD longest_value_name = 99;
    FILETIME written = {};
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values,
                               &longest_value_name, nullptr, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(sub_keys, 1u);
    EXPECT_EQ(values, 2u);
    // 15 is the length of "InstallLocation" without its terminator.
    EXPECT_EQ(longest_value_name, 15u);
    // The last write time must be filled in, so it is nonzero.
    EXPECT_NE(written.dwLowDateTime | written.dwHighDateTime, 0u);

    char name[8];
    DWORD name_length = 3; // too small for "Child" and its terminator
    // A name that does not fit gives ERROR_MORE_DATA.
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &name_length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    name_length = sizeof(name);
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &name_length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // On success the length is the number of characters written, 5, without the terminator.
    EXPECT_EQ(name_length, 5u);
    EXPECT_STREQ(name, "Child");
    RegCloseKey(key);
}

} // namespace
