// Renames and deletions through the shell: none of the shell's own windows,
// an aborted operation counts as a failure, a taken name is never replaced.
#include "disc_setup.h"

using namespace platform;

namespace
{

// The three flags that every recorded shell call must carry; the mask test below needs all three
// bits set, not just one of them.
constexpr WORD QUIET_FLAGS = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;

class shell_operation : public patch_test
{
};

TEST_F(shell_operation, an_aborted_folder_move_keeps_the_entry_with_its_folder)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // Arms an abort for the first simulated shell call from here on, so the folder move inside the
    // relocation is the call that reports it.
    sim::abort_file_operation(1);
    // The relocation must stop with this exact message, naming the source folder, the target code
    // and the code the title stays under.
    expect_fatal([] { relocate_whole_registration(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 "Could not move the product folder " + folder_path(SHARED_PRODUCT_CODE) + " to " +
                     PARKING_PRODUCT_CODE + ".\nThe title stays registered under " + SHARED_PRODUCT_CODE +
                     ".");
    // After the abort, the entry stays under the shared code and nothing appears under the parking
    // code.
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    expect_no_registration(PARKING_PRODUCT_CODE);
    // The abort fires once, so a plain retry moves the folder and returns 1.
    EXPECT_EQ(move_install_info_folder(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE), 1)
        << "the next try goes through";
}

TEST_F(shell_operation, an_aborted_deletion_or_redirect_rename_is_a_failure)
{
    add_title(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
    sim::abort_file_operation(1);
    // The simulated shell reports an abort as return 0 with fAnyOperationsAborted set, so
    // delete_folder must read that flag to return 0 here.
    EXPECT_EQ(delete_folder(folder.c_str()), 0);
    EXPECT_TRUE(sim::directory_exists(folder));

    // Arms the abort for the second shell call, so the redirect preparation fails partway.
    sim::abort_file_operation(2);
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 0);
    EXPECT_FALSE(sim::file_exists(folder + "\\setup_is.exe"));
    // Once the shell step is aborted, the copy from the handle must never be reached.
    EXPECT_EQ(sim::call_count("copy_file_from_handle"), 0);
}

TEST_F(shell_operation, a_taken_name_is_never_replaced)
{
    add_title(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
    // A file already holds the redirect name; its bytes must come through unchanged.
    sim::add_file(folder + "\\setup_is.exe", {'r', 'e', 'a', 'l'});
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 0);
    EXPECT_EQ(sim::file_bytes(folder + "\\setup_is.exe"), (std::vector<BYTE>{'r', 'e', 'a', 'l'}));
    // The name check happens before any shell call, so SHFileOperationA's call count stays zero.
    EXPECT_EQ(sim::call_count("SHFileOperationA"), 0) << "the shell is not even asked";

    add_title(PARKING_PRODUCT_CODE, "Kestova 2");
    // The parking folder stays while its registry entry is deleted, so the folder alone makes the
    // name taken.
    sim::delete_key(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE));
    EXPECT_EQ(move_install_info_folder(ALTERNATE_PRODUCT_CODE, PARKING_PRODUCT_CODE), 0);
    EXPECT_TRUE(sim::directory_exists(folder));
}

TEST_F(shell_operation, a_whole_swap_and_removal_keep_the_shells_windows_away)
{
    sim::add_file("C:\\Patch\\kestova-patch.exe", {'M', 'Z'});
    // Lowercase on purpose: the simulated file system matches paths without regard to case, so
    // this still names the file added above.
    std::snprintf(module_path, sizeof module_path, "c:\\patch\\kestova-patch.exe");
    sim::set_dxdiag_available(true);
    sim::set_dxdiag_version(9, 0, "c");
    CoInitialize(nullptr);
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_title_disc("D:\\", "Kestova 3", "Kestova 3");
    // Answers the single prompt of the install stage with Yes.
    sim::queue_answers({IDYES});
    install_stage();
    // When setup_is.exe is started, this simulated program removes the shared entry and exits with
    // 10.
    sim::add_program(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe", [](const sim::started_program&) {
        sim::delete_key(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE));
        return DWORD{10};
    });
    uninstall_stage();

    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    expect_no_registration(ALTERNATE_PRODUCT_CODE);
    // Requires at least eight recorded shell calls, so the loop below cannot pass with nothing to
    // check.
    ASSERT_GE(sim::file_operation_flags().size(), 8u);
    for (WORD flags : sim::file_operation_flags()) {
        EXPECT_EQ(flags & QUIET_FLAGS, QUIET_FLAGS) << std::hex << flags;
    }
}

} // namespace
