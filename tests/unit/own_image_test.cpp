// What the elevated patch loads, copies and starts stays out of other
// users' reach: the library search is restricted before anything else, the
// patch's own file cannot be swapped for another while it runs, and the
// programs it starts are named by full path with a working folder of their
// own.
#include "registration.h"
#include "stage_scenarios.h"

#include <cstdio>

using namespace platform;
using namespace stage_scenarios;

namespace
{

const std::vector<BYTE> FOREIGN_BYTES = {'M', 'Z', 'e', 'v', 'i', 'l'};
const std::string DOWNLOADS = "C:\\Users\\Player\\Downloads";

class own_image : public patch_test
{
  protected:
    void SetUp() override
    {
        patch_test::SetUp();
        sim::set_current_directory(DOWNLOADS);
    }

    // Title 2 installed and title 3's disc, whose setup hands the other
    // user their chance: while it runs, they try to put a file of their
    // own in the patch's place.
    static void arrange_swap_attempt_during_setup(bool* replaced)
    {
        arrange_title_2_installed();
        sim::add_program("D:\\setup.exe", [replaced](const sim::started_program&) {
            *replaced = sim::replace_file_as_other_user(INSTALL_MODULE, FOREIGN_BYTES);
            sim::schedule(750, [] {
                add_title(SHARED_PRODUCT_CODE, "Kestova 3");
                add_uninstall_shortcut(ALL_USERS_PROGRAMS, "Kestova 3", SHARED_PRODUCT_CODE);
            });
            sim::schedule(1500, [] { sim::create_mutex("ZENTRAVOLK-SYSCFG"); });
            sim::schedule(1500 + SETUP_FINISH_MS, [] { sim::remove_mutex("ZENTRAVOLK-SYSCFG"); });
            return DWORD{1500 + SETUP_FINISH_MS};
        });
    }

    static void expect_no_foreign_copy()
    {
        for (const std::string& path : {folder_path(ALTERNATE_PRODUCT_CODE) + "\\setup.exe",
                                        folder_path(SHARED_PRODUCT_CODE) + "\\setup.exe", LASTING_COPY}) {
            EXPECT_NE(sim::file_bytes(path), FOREIGN_BYTES) << path;
        }
    }
};

TEST_F(own_image, the_library_search_is_restricted_before_any_other_call)
{
    sim::set_command_line("\"C:\\Patch\\kestova-patch.exe\" clean");
    sim::add_file(INSTALL_MODULE, PATCH_BYTES);
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    sim::run_process([] { return patch_main(); });
    EXPECT_EQ(sim::calls_before_library_search_restricted(), 0);
    EXPECT_EQ(last_box_text(), "CLEANED OKAY");
}

// While the patch runs, its file cannot be renamed aside: what it installs
// as the redirected uninstaller is the patch itself, and the swap completes.
TEST_F(own_image, a_file_put_in_its_place_during_the_setup_is_refused)
{
    bool replaced = true;
    arrange_swap_attempt_during_setup(&replaced);

    sim::run_process([] { return patch_main(); });

    EXPECT_FALSE(replaced);
    EXPECT_EQ(sim::file_bytes(INSTALL_MODULE), PATCH_BYTES);
    EXPECT_EQ(registration_fault("Kestova 2", SHARED_PRODUCT_CODE), "");
    EXPECT_EQ(registration_fault("Kestova 3", ALTERNATE_PRODUCT_CODE), "");
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
    expect_no_foreign_copy();
    EXPECT_EQ(sim::open_handle_count(), 0);
}

// A file swapped in before the patch could take hold of its own is not the
// running image: the patch says so and stops before it changes anything.
TEST_F(own_image, a_file_swapped_in_before_the_hold_stops_the_run_unchanged)
{
    arrange_title_2_installed();
    sim::clear_journal();
    sim::run_process([] {
        EXPECT_TRUE(sim::replace_file_as_other_user(INSTALL_MODULE, FOREIGN_BYTES));
        return patch_main();
    });

    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(last_box_text(),
              "The patch could not keep hold of its own file c:\\patch\\kestova-patch.exe (error 1006): "
              "another program has changed it or holds it open.\nNothing was changed. Close other "
              "programs, or copy the patch again, and run it once more.");
    for (const std::string& line : sim::journal()) {
        EXPECT_TRUE(line.rfind("message box ", 0) == 0 || line.rfind("create mutex ", 0) == 0) << line;
    }
    EXPECT_TRUE(sim::started_programs().empty());
    expect_no_foreign_copy();
    EXPECT_EQ(registration_fault("Kestova 2", SHARED_PRODUCT_CODE), "");
    EXPECT_EQ(sim::open_handle_count(), 0);
}

// Held, the file can be neither replaced, overwritten, moved over nor
// deleted; once the handle is closed it can.
TEST_F(own_image, the_held_image_is_locked_until_its_handle_is_closed)
{
    sim::add_file(INSTALL_MODULE, PATCH_BYTES);
    sim::add_file("C:\\Patch\\other.exe", FOREIGN_BYTES);
    const HANDLE image = open_own_image();
    ASSERT_NE(image, INVALID_HANDLE_VALUE);

    EXPECT_FALSE(sim::replace_file_as_other_user(INSTALL_MODULE, FOREIGN_BYTES));
    EXPECT_FALSE(CopyFileW(u"C:\\Patch\\other.exe", u"C:\\Patch\\kestova-patch.exe", 0));
    EXPECT_FALSE(
        MoveFileExW(u"C:\\Patch\\other.exe", u"C:\\Patch\\kestova-patch.exe", MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(u"C:\\Patch\\kestova-patch.exe"));
    EXPECT_EQ(shell_rename("C:\\Patch", "C:\\Patch2") == 0, false) << "its folder cannot move either";
    EXPECT_EQ(sim::file_bytes(INSTALL_MODULE), PATCH_BYTES);

    EXPECT_TRUE(CloseHandle(image));
    EXPECT_TRUE(sim::replace_file_as_other_user(INSTALL_MODULE, FOREIGN_BYTES));
    // The file now at the path is not the one the process was loaded from.
    EXPECT_EQ(open_own_image(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_EQ(sim::open_handle_count(), 0);
}

// The copy and the comparison read the held image chunk by chunk: a file
// that matches it up to its end but goes on, or stops one byte short, is
// not the patch.
TEST_F(own_image, only_a_byte_for_byte_copy_counts_as_the_patch)
{
    std::vector<BYTE> image(2 * 8192 + 5);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<BYTE>(i * 7);
    }
    sim::add_file(INSTALL_MODULE, image);
    std::snprintf(module_path, sizeof module_path, "c:\\patch\\kestova-patch.exe");
    sim::run_process([&] {
        const own_image_hold hold;
        EXPECT_TRUE(hold.held());
        EXPECT_EQ(copy_own_executable("C:\\Copy\\same.exe"), 0) << "its folder is missing";
        sim::add_directory("C:\\Copy");
        EXPECT_EQ(copy_own_executable("C:\\Copy\\same.exe"), 1);
        EXPECT_EQ(copy_own_executable("C:\\Copy\\same.exe"), 0) << "an existing file is kept";
        EXPECT_EQ(copy_own_executable("C:\\Copy\\same.exe", 1), 1);

        std::vector<BYTE> longer = image;
        longer.push_back(0);
        sim::add_file("C:\\Copy\\longer.exe", longer);
        sim::add_file("C:\\Copy\\shorter.exe", std::vector<BYTE>(image.begin(), image.end() - 1));
        sim::add_file("C:\\Copy\\chunk.exe", std::vector<BYTE>(image.begin(), image.begin() + 8192));
        EXPECT_EQ(is_own_executable("C:\\Copy\\same.exe"), 1);
        EXPECT_EQ(is_own_executable("C:\\Copy\\longer.exe"), 0);
        EXPECT_EQ(is_own_executable("C:\\Copy\\shorter.exe"), 0);
        EXPECT_EQ(is_own_executable("C:\\Copy\\chunk.exe"), 0);
        EXPECT_EQ(is_own_executable("C:\\Copy\\missing.exe"), 0);
        return 0;
    });
    EXPECT_EQ(sim::file_bytes("C:\\Copy\\same.exe"), image);
    EXPECT_EQ(sim::open_handle_count(), 0);
}

// The DirectX setup comes with the patch: it is started from the patch's
// own folder by full path, in its own folder, never from the folder the
// patch happens to be started in.
TEST_F(own_image, a_directx_setup_in_the_current_folder_is_never_started)
{
    arrange_title_3_installed();
    sim::set_dxdiag_version(8, 1, "b");
    sim::queue_answers({IDYES, IDYES});
    bool planted_ran = false;
    bool own_ran = false;
    sim::add_file(DOWNLOADS + "\\directx81\\dxsetup.exe", FOREIGN_BYTES);
    sim::add_program(DOWNLOADS + "\\directx81\\dxsetup.exe", [&](const sim::started_program&) {
        planted_ran = true;
        return DWORD{10};
    });
    sim::add_file("C:\\Patch\\directx81\\dxsetup.exe", {'M', 'Z'});
    sim::add_program("C:\\Patch\\directx81\\dxsetup.exe", [&](const sim::started_program&) {
        own_ran = true;
        return DWORD{10};
    });

    sim::run_process([] { return patch_main(); });

    EXPECT_FALSE(planted_ran);
    EXPECT_TRUE(own_ran);
    ASSERT_EQ(sim::started_programs().size(), 1u);
    EXPECT_EQ(sim::started_programs()[0].file, "c:\\patch\\directx81\\dxsetup.exe");
    EXPECT_EQ(sim::started_programs()[0].directory, "c:\\patch\\directx81");
    EXPECT_EQ(registration_fault("Kestova 3", SHARED_PRODUCT_CODE), "");
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE)));
}

// Without a DirectX setup beside the patch, nothing is started, whatever
// the current folder holds.
TEST_F(own_image, without_its_own_directx_setup_nothing_is_started)
{
    arrange_title_3_installed();
    sim::set_dxdiag_version(8, 1, "b");
    sim::set_os_version(6, 1, VER_PLATFORM_WIN32_NT);
    sim::queue_answers({IDYES, IDYES});
    bool planted_ran = false;
    sim::add_file(DOWNLOADS + "\\directx81b\\dxsetup.exe", FOREIGN_BYTES);
    sim::add_program(DOWNLOADS + "\\directx81b\\dxsetup.exe", [&](const sim::started_program&) {
        planted_ran = true;
        return DWORD{10};
    });

    sim::run_process([] { return patch_main(); });

    EXPECT_FALSE(planted_ran);
    for (const auto& started : sim::started_programs()) {
        EXPECT_LE(started.result, 32) << started.file;
    }
    EXPECT_EQ(registration_fault("Kestova 3", SHARED_PRODUCT_CODE), "");
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
}

// The real uninstaller starts in its own product folder, not in the
// uninstall stage's current folder (the user's temp folder).
TEST_F(own_image, the_real_uninstaller_starts_in_its_product_folder)
{
    arrange_both_titles_redirected();
    sim::add_file(UNINSTALL_MODULE, PATCH_BYTES);
    sim::set_module_file_name(UNINSTALL_MODULE);
    sim::set_command_line("\"" + UNINSTALL_MODULE + "\"");
    sim::set_current_directory("C:\\Temp\\_is4f2a");

    sim::run_process([] { return patch_main(); });

    const std::string program = folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe";
    bool found = false;
    for (const auto& started : sim::started_programs()) {
        if (started.file == program) {
            found = true;
            EXPECT_EQ(started.directory, folder_path(SHARED_PRODUCT_CODE));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(registration_fault("Kestova 2", SHARED_PRODUCT_CODE), "");
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE)));
}

} // namespace
