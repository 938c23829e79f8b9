// Places a standard user could change on the patch's way: the lasting
// folder that a standard user made first or replaced by a junction, a link
// in place of the log, product folders that an entry's text puts outside
// the root, and the run mutex's name taken first. Each run ends with both
// titles whole, nothing parked and nothing written where the user could
// reach it.
#include "whole_run_test.h"

#include <algorithm>

using namespace platform;

namespace
{

using namespace stage_scenarios;

const std::string DATA_FOLDER = "C:\\ProgramData\\Kestova Patch";
const std::string SET_ASIDE = "C:\\ProgramData\\Kestova Patch (set aside 1)";
const std::vector<BYTE> PLANTED = {'M', 'Z', 'e', 'v', 'i', 'l'};

class private_places : public whole_run_test
{
  protected:
    // The install run swapped: Kestova 2 back under the shared code,
    // Kestova 3 under the alternate code and redirected, nothing parked.
    static void expect_swap_done()
    {
        EXPECT_EQ(registration_title(SHARED_PRODUCT_CODE), "Kestova 2");
        EXPECT_EQ(registration_title(ALTERNATE_PRODUCT_CODE), "Kestova 3");
        EXPECT_EQ(sim::file_bytes(folder_path(ALTERNATE_PRODUCT_CODE) + "\\setup.exe"), PATCH_BYTES);
        expect_no_registration(PARKING_PRODUCT_CODE);
    }
    // The title whose entry and folder (with its data file) stand under code.
    static std::string registration_title(const std::string& code)
    {
        if (sim::file_bytes(folder_path(code) + "\\data1.hdr") != std::vector<BYTE>{1, 2, 3}) {
            return "<no folder>";
        }
        return sim::get_string(HKEY_LOCAL_MACHINE, entry_path(code), "DisplayName").value_or("<no entry>");
    }
    static bool logged(const std::string& part)
    {
        const auto log = sim::file_bytes(DATA_FOLDER + "\\kestova-patch.log");
        return log && std::string(log->begin(), log->end()).find(part) != std::string::npos;
    }
};

// A standard user made the folder first and left a program and a library
// in it: it is set aside whole, and the run works in a new folder of its own.
TEST_F(private_places, a_folder_a_standard_user_made_first_is_set_aside_untouched)
{
    sim::add_file(DATA_FOLDER + "\\kestova-patch.exe", PLANTED);
    sim::add_file(DATA_FOLDER + "\\version.dll", PLANTED);
    sim::set_foreign(DATA_FOLDER);
    arrange_title_2_installed();
    start();
    expect_swap_done();
    EXPECT_EQ(sim::list_directory(SET_ASIDE), (std::vector<std::string>{"kestova-patch.exe", "version.dll"}));
    EXPECT_EQ(sim::file_bytes(SET_ASIDE + "\\kestova-patch.exe"), PLANTED);
    EXPECT_FALSE(sim::is_foreign(DATA_FOLDER));
    EXPECT_EQ(sim::list_directory(DATA_FOLDER), std::vector<std::string>{"kestova-patch.log"});
    EXPECT_TRUE(logged("set aside as " + SET_ASIDE));
    EXPECT_EQ(sim::message_boxes().size(), 1u) << last_box_text();
}

// A junction in the folder's place (and a link in place of the log) are
// renamed as they stand: nothing is written where they point.
TEST_F(private_places, a_junction_or_a_link_in_the_way_is_set_aside_and_never_followed)
{
    const std::string target = "C:\\Users\\Player\\Target";
    sim::add_directory(target);
    sim::add_link(DATA_FOLDER, target, true);
    arrange_title_2_installed();
    start();
    expect_swap_done();
    EXPECT_TRUE(sim::list_directory(target).empty());
    EXPECT_TRUE(sim::is_link(SET_ASIDE));
    EXPECT_FALSE(sim::is_link(DATA_FOLDER));
    EXPECT_TRUE(logged("was a link, a junction or a file"));
}

TEST_F(private_places, a_link_in_place_of_the_log_is_never_written_through)
{
    const std::string system_file = "C:\\Windows\\system32\\drivers\\etc\\hosts";
    sim::add_file(system_file, {'h', 'o', 's', 't', 's'});
    sim::add_link(DATA_FOLDER + "\\kestova-patch.log", system_file, false);
    sim::set_foreign(DATA_FOLDER);
    arrange_title_2_installed();
    start();
    expect_swap_done();
    EXPECT_EQ(sim::file_bytes(system_file), (std::vector<BYTE>{'h', 'o', 's', 't', 's'}));
    EXPECT_TRUE(sim::is_link(SET_ASIDE + "\\kestova-patch.log"));
    EXPECT_FALSE(sim::is_link(DATA_FOLDER + "\\kestova-patch.log"));
    EXPECT_TRUE(logged("Run ends"));
}

// Even in a folder of the patch's own, the log is never written through a
// link (the seam refuses it); the run goes on without its log.
TEST_F(private_places, the_log_refuses_a_link_in_its_place)
{
    const std::string elsewhere = "C:\\Users\\Player\\notes.txt";
    sim::add_file(elsewhere, {'n'});
    sim::add_link(DATA_FOLDER + "\\kestova-patch.log", elsewhere, false);
    EXPECT_FALSE(append_to_log((DATA_FOLDER + "\\kestova-patch.log").c_str(),
                               (DATA_FOLDER + "\\kestova-patch.log.1").c_str(), 1024, "x", 1));
    EXPECT_EQ(sim::file_bytes(elsewhere), std::vector<BYTE>{'n'});
}

// A folder that can be neither trusted nor set aside stops the run before
// it changes anything, with a box that names it.
TEST_F(private_places, a_folder_that_cannot_be_made_safe_stops_the_run_before_any_change)
{
    sim::add_directory(DATA_FOLDER);
    sim::set_foreign(DATA_FOLDER);
    arrange_title_2_installed();
    const std::string before = sim::dump_tree(HKEY_LOCAL_MACHINE, "SOFTWARE");
    sim::fail_call("MoveFileExW", 1, ERROR_ACCESS_DENIED);
    sim::clear_journal();
    start();
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    const sim::message_box& box = sim::message_boxes()[0];
    EXPECT_NE(box.text.find("\n" + DATA_FOLDER + "\n"), std::string::npos) << box.text;
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.style, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    EXPECT_EQ(sim::journal(), std::vector<std::string>{"message box " + box.text});
    EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);
    EXPECT_TRUE(sim::is_foreign(DATA_FOLDER));
}

// The entry's text expands (with variables the user may set) or resolves
// (against the current folder) to a folder of the user's: only the code it
// names counts, and that code's folder under the root is the one moved.
struct outside_text {
    const char* name;
    const char* folder_text; // the quoted path's folder, as stored
    const char* reached;     // the folder it leads to on this machine
};

class entry_text_outside_the_root : public private_places, public ::testing::WithParamInterface<outside_text>
{
};

TEST_P(entry_text_outside_the_root, moves_only_the_folder_under_the_root)
{
    sim::set_environment_variable("KSDIR", "C:\\Users\\Player\\Evil");
    arrange_title_2_installed();
    const std::string reached = GetParam().reached;
    sim::add_file(reached + "\\setup.exe", PLANTED);
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    "\"" + std::string(GetParam().folder_text) + "\\setup.exe\" -l0x9");
    start();
    EXPECT_EQ(registration_title(SHARED_PRODUCT_CODE), "Kestova 2");
    EXPECT_EQ(registration_title(ALTERNATE_PRODUCT_CODE), "Kestova 3");
    expect_no_registration(PARKING_PRODUCT_CODE);
    EXPECT_EQ(sim::list_directory(reached), std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(sim::file_bytes(reached + "\\setup.exe"), PLANTED);
}

INSTANTIATE_TEST_SUITE_P(
    texts, entry_text_outside_the_root,
    ::testing::Values(outside_text{"expanded", "%KSDIR%\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}",
                                   "C:\\Users\\Player\\Evil\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}"},
                      outside_text{"relative", "Evil\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}",
                                   "C:\\Patch\\Evil\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}"}),
    [](const ::testing::TestParamInfo<outside_text>& info) { return std::string(info.param.name); });

// The uninstall stage starts the real uninstaller from the root only.
TEST_F(private_places, the_uninstall_stage_starts_the_real_uninstaller_from_under_the_root_only)
{
    sim::set_environment_variable("KSDIR", "C:\\Users\\Player\\Evil");
    arrange_only_redirected_title();
    const std::string evil = "C:\\Users\\Player\\Evil\\" + std::string(ALTERNATE_PRODUCT_CODE);
    sim::add_file(evil + "\\setup_is.exe", PLANTED);
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "UninstallString",
                    "\"%KSDIR%\\" + std::string(ALTERNATE_PRODUCT_CODE) + "\\setup.exe\" -l0x9");
    sim::queue_answers({IDOK});
    start(UNINSTALL_MODULE);
    const auto started = sim::started_programs();
    ASSERT_FALSE(started.empty()) << last_box_text();
    for (const auto& program : started) {
        EXPECT_EQ(program.file.find("Evil"), std::string::npos) << program.file;
    }
    EXPECT_EQ(sim::file_bytes(evil + "\\setup_is.exe"), PLANTED);
}

// A standard user who takes the run mutex's name first stops nothing.
TEST_F(private_places, a_mutex_name_taken_first_by_a_standard_user_is_not_another_copy)
{
    sim::create_user_mutex(RUN_MUTEX_NAME);
    arrange_title_2_installed();
    start();
    expect_swap_done();
    EXPECT_EQ(sim::message_boxes().size(), 1u) << last_box_text();
    EXPECT_TRUE(logged("is held by a program that is not an administrators'"));
}

// With the name taken, two copies still exclude each other: the lock file
// in the patch's own folder, which only administrators may create, decides.
TEST_F(private_places, with_the_name_taken_the_lock_file_still_keeps_a_second_copy_out)
{
    sim::create_user_mutex(RUN_MUTEX_NAME);
    arrange_title_2_installed();
    sim::add_directory(DATA_FOLDER);
    sim::hold_lock_file(DATA_FOLDER + "\\kestova-patch.lock"); // the first copy, at work
    const std::string before = sim::dump_tree(HKEY_LOCAL_MACHINE, "SOFTWARE");
    start();
    EXPECT_EQ(last_box_text(), "Kestova Patch is already running.\nWait until it has finished.");
    EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);

    sim::release_lock_file(DATA_FOLDER + "\\kestova-patch.lock");
    start();
    expect_swap_done();
}

} // namespace
