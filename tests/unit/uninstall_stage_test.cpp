/*
 * Unit tests of the uninstall stage against the simulated system. Each test arranges registry
 * entries, folders and programs through sim, calls one of prepare_uninstall_redirect,
 * run_real_uninstaller, purge_arp_cache or uninstall_stage, and checks the files, keys, message
 * boxes and journal that remain. The fixture adds the patch file and points module_path at it, so
 * every copy of the patch comes from that one file. Titles sit under the shared, alternate or
 * parking code. add_redirected_title rebuilds the folder the install stage leaves, and
 * add_real_uninstaller stands in for the installer's uninstaller, whose outcome decides what the
 * stage must put back.
 */
#include "registration.h"

#include <algorithm>

using namespace platform;

namespace
{

// Contents of the simulated patch file; comparing setup.exe with these bytes tells a patch copy
// from the installer's own setup.exe.
const std::vector<BYTE> PATCH_BYTES = {'M', 'Z', 'p', 'a', 't', 'c', 'h'};
// Text of the first box, shown while the real uninstaller runs; box_texts comparisons need it
// character for character.
const char* const WAIT_TEXT = "Please wait till the uninstall is complete, then click on okay";
// Text of the box shown after an answer comes while the uninstaller still runs: Retry asks again
// and Cancel stops waiting, as the later tests queue them.
const char* const STILL_RUNNING_TEXT = "The uninstall is still running.\n\nPlease wait till the uninstall is "
                                       "complete, then click on Retry.\nClick on Cancel to stop waiting.";

// Fixture shared by every test here; it adds the patch image and module path on top of patch_test.
class uninstall : public patch_test
{
  protected:
    void SetUp() override
    {
        // The base setup must run first so the simulated machine exists before files are added to
        // it.
        patch_test::SetUp();
        // The redirect copies from this file, so it has to exist before any test calls
        // prepare_uninstall_redirect.
        sim::add_file("C:\\Patch\\kestova-patch.exe", PATCH_BYTES);
        // snprintf bounds the write by the size of the fixed module_path buffer; the letter case
        // here differs from the added file's name.
        std::snprintf(module_path, sizeof module_path, "c:\\patch\\kestova-patch.exe");
    }

    // A title as the install stage leaves it under the alternate code.
    static void add_redirected_title(const std::string& title)
    {
        // add_title gives the alternate folder the installer's setup.exe, which the next two steps
        // rely on.
        add_title(ALTERNATE_PRODUCT_CODE, title);
        const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
        // Order matters: setup.exe is copied to setup_is.exe before it is overwritten with the
        // patch bytes. file_bytes is dereferenced, so add_title must have created setup.exe.
        sim::add_file(folder + "\\setup_is.exe", *sim::file_bytes(folder + "\\setup.exe"));
        sim::add_file(folder + "\\setup.exe", PATCH_BYTES);
    }

    // The installer's real uninstaller: removes the title registered under
    // the shared code, as it finds it there, unless cancelled.
    static void add_real_uninstaller(bool completes = true)
    {
        // The program is keyed by setup_is.exe in the shared code's folder, the file the stage is
        // expected to start.
        sim::add_program(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe",
                         [completes](const sim::started_program&) {
                             // With completes false the program ends without touching the
                             // registry, so the entry under the shared code survives;
                             // a_cancelled_removal_keeps_the_title_and_its_folder relies on that.
                             if (completes) {
                                 sim::delete_key(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE));
                                 sim::add_file(folder_path(SHARED_PRODUCT_CODE) + "\\data1.hdr",
                                               {}); // rewritten on the way out
                             }
                             // The returned number is how long the simulated process runs; other
                             // tests return 5000 or INFINITE to model long and endless runs.
                             return DWORD{1000};
                         });
    }

    // Gathers only the texts of the boxes shown so far, in order, so one expectation can compare
    // the whole sequence.
    static std::vector<std::string> box_texts()
    {
        std::vector<std::string> texts;
        for (const auto& box : sim::message_boxes()) {
            texts.push_back(box.text);
        }
        return texts;
    }
};

// The redirect renames the installer's setup.exe to setup_is.exe and puts a patch copy in its
// place. It returns 1 and shows no box.
TEST_F(uninstall, redirect_puts_a_copy_of_the_patch_in_place_of_the_installer)
{
    add_title(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
    const auto installer = sim::file_bytes(folder + "\\setup.exe");
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 1);
    EXPECT_EQ(sim::file_bytes(folder + "\\setup_is.exe"), installer);
    EXPECT_EQ(sim::file_bytes(folder + "\\setup.exe"), PATCH_BYTES);
    EXPECT_TRUE(sim::message_boxes().empty());
}

// A locked setup.exe makes the first step, the rename, fail. The result is 0, nothing is copied
// and the user sees nothing.
TEST_F(uninstall, redirect_returns_0_silently_and_copies_nothing_when_the_rename_fails)
{
    add_title(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
    sim::lock_path(folder + "\\setup.exe");
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 0);
    EXPECT_FALSE(sim::file_exists(folder + "\\setup_is.exe"));
    // The call count shows the copy was never attempted, not merely that it left no file.
    EXPECT_EQ(sim::call_count("copy_file_from_handle"), 0);
    EXPECT_TRUE(sim::message_boxes().empty());
}

// The installer's own setup.exe would act under the shared code, on the
// other title: after a refused copy the folder keeps none, and the next
// redirect finishes the work.
TEST_F(uninstall, a_refused_copy_leaves_no_setup_exe_and_the_next_redirect_completes_it)
{
    add_title(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
    const auto installer = sim::file_bytes(folder + "\\setup.exe");
    // Only the first copy_file_from_handle call fails, so the second redirect below can succeed.
    sim::fail_call("copy_file_from_handle", 1, 112 /* ERROR_DISK_FULL */);
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 0);
    // After the failed copy neither setup.exe nor the temporary setup.exe.new remains, while
    // setup_is.exe already holds the installer.
    EXPECT_FALSE(sim::file_exists(folder + "\\setup.exe"));
    EXPECT_FALSE(sim::file_exists(folder + "\\setup.exe.new"));
    EXPECT_EQ(sim::file_bytes(folder + "\\setup_is.exe"), installer);
    EXPECT_TRUE(sim::message_boxes().empty());

    // The second call finds setup_is.exe in place and setup.exe missing. It still returns 1, and
    // setup_is.exe keeps the installer rather than receiving the patch.
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 1);
    EXPECT_EQ(sim::file_bytes(folder + "\\setup.exe"), PATCH_BYTES);
    EXPECT_EQ(sim::file_bytes(folder + "\\setup_is.exe"), installer);
}

// The copy goes to a temporary name and is moved over setup.exe in one
// replacing, write-through move.
TEST_F(uninstall, the_copy_is_moved_into_place_whole)
{
    add_title(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    const std::string folder = folder_path(ALTERNATE_PRODUCT_CODE);
    // A leftover setup.exe.new must not stop the redirect; the journal below shows it is copied
    // over.
    sim::add_file(folder + "\\setup.exe.new", {'t', 'o', 'r', 'n'}); // left by a killed run
    // Clearing the journal drops the arrangement's records, so only the redirect's three file
    // operations are compared.
    sim::clear_journal();
    EXPECT_EQ(prepare_uninstall_redirect(ALTERNATE_PRODUCT_CODE), 1);
    // The exact order is rename, copy, move: the copy never writes to setup.exe directly.
    EXPECT_EQ(sim::journal(),
              (std::vector<std::string>{"rename " + folder + "\\setup.exe -> " + folder + "\\setup_is.exe",
                                        "copy C:\\Patch\\kestova-patch.exe -> " + folder + "\\setup.exe.new",
                                        "move " + folder + "\\setup.exe.new -> " + folder + "\\setup.exe"}));
    EXPECT_EQ(sim::file_bytes(folder + "\\setup.exe"), PATCH_BYTES);
    // The move uses up the temporary file.
    EXPECT_FALSE(sim::file_exists(folder + "\\setup.exe.new"));
}

// The folder is taken from UninstallString up to the first '}', which closes the code. The later
// '}' in sub}dir therefore does not move the cut, and setup_is.exe starts from the code's own
// folder.
TEST_F(uninstall, the_real_uninstaller_is_started_from_the_folder_cut_at_the_first_brace)
{
    const std::string folder = folder_path(SHARED_PRODUCT_CODE);
    sim::add_file(folder + "\\setup_is.exe", {1});
    // The program runs for 500 and changes no registry value; only the start and the box are
    // checked.
    sim::add_program(folder + "\\setup_is.exe", [](const sim::started_program&) { return DWORD{500}; });
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    "\"" + folder + "\\sub}dir\\setup.exe\" -x");
    EXPECT_EQ(run_real_uninstaller(SHARED_PRODUCT_CODE), 1);
    ASSERT_EQ(sim::started_programs().size(), 1u);
    EXPECT_EQ(sim::started_programs()[0].file, folder + "\\setup_is.exe");
    // The -x from the registry value is not passed on to setup_is.exe.
    EXPECT_EQ(sim::started_programs()[0].parameters, "");
    EXPECT_EQ(sim::started_programs()[0].show, SW_SHOW);
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_EQ(sim::message_boxes()[0].text, WAIT_TEXT);
    EXPECT_EQ(sim::message_boxes()[0].caption, "Kestova Patch");
    // 0x40 is MB_ICONINFORMATION with the default OK button.
    EXPECT_EQ(sim::message_boxes()[0].style, 0x40u);
    // The box comes right after the start (and the record of the started
    // program), while the uninstaller still runs.
    const auto& journal = sim::journal();
    // The record of the start is found by its "start" prefix.
    const auto start = std::find_if(journal.begin(), journal.end(),
                                    [](const std::string& line) { return line.rfind("start", 0) == 0; });
    ASSERT_NE(start, journal.end());
    // Records under the patch's own registry key are skipped, so the first other record after the
    // start has to be the box.
    const auto next = std::find_if(start + 1, journal.end(), [](const std::string& line) {
        return line.find("HKLM\\SOFTWARE\\Kestova Patch") == std::string::npos;
    });
    ASSERT_NE(next, journal.end());
    EXPECT_EQ(next->rfind("message box", 0), 0u) << *next;
}

TEST_F(uninstall, a_failed_start_warns_and_shows_no_wait_box)
{
    // An ordinary UninstallString, but no program is added at setup_is.exe, so the start fails.
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    uninstall_string_for(SHARED_PRODUCT_CODE));
    EXPECT_EQ(run_real_uninstaller(SHARED_PRODUCT_CODE), 0);
    // The warning is the only box; the wait box never appears.
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Failed to run setup_is.exe"});
    // 0x1030 is MB_SYSTEMMODAL with MB_ICONEXCLAMATION.
    EXPECT_EQ(sim::message_boxes()[0].style, 0x1030u);
}

// One case of a bad or missing UninstallString and the fatal message it must produce.
struct folder_failure {
    const char* uninstall_string; // nullptr: no value at all
    const char* message;
};

// Runs is_fatal_with_its_message once for each folder_failure value listed below.
class folder_from_entry_failure : public uninstall, public ::testing::WithParamInterface<folder_failure>
{
};

TEST_P(folder_from_entry_failure, is_fatal_with_its_message)
{
    if (GetParam().uninstall_string != nullptr) {
        sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                        GetParam().uninstall_string);
    } else {
        // Without an UninstallString the key still exists through an unrelated value, so the
        // failure is the missing value and not a missing key.
        sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "DisplayName", "Kestova 2");
    }
    // The last error is set to 2 first because the expected message for a missing value carries
    // "(2)".
    SetLastError(2);
    expect_fatal([] { run_real_uninstaller(SHARED_PRODUCT_CODE); }, GetParam().message);
    // The fatal error must come before any program is started.
    EXPECT_TRUE(sim::started_programs().empty());
}

// More than 480 characters of folder come before the code, so the folder cut at the brace is too
// long to be accepted.
const std::string too_long_folder = "\"C:\\" + std::string(480, 'f') + "\\{5F3C9A21-7B4E}\\setup.exe\"";

// Cases: no value at all, a path with no opening quote, a quoted path with no braced code, and a
// folder that is too long.
INSTANTIATE_TEST_SUITE_P(
    values, folder_from_entry_failure,
    ::testing::Values(folder_failure{nullptr, "Error when getting uninstall string from registry (2)"},
                      folder_failure{"C:\\Info\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}\\setup.exe",
                                     "Error in uninstall string"},
                      folder_failure{"\"C:\\Info\\setup.exe\"", "Error in uninstall string"},
                      folder_failure{too_long_folder.c_str(), "Error in uninstall string"}));

TEST_F(uninstall, a_missing_entry_or_an_unterminated_value_is_fatal)
{
    // First the entry key does not exist at all.
    expect_fatal([] { run_real_uninstaller(SHARED_PRODUCT_CODE); },
                 "Could not find uninstall guid key in registry");

    std::vector<BYTE> unterminated;
    const std::string text = "\"C:\\Info\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}\\setup.exe\"";
    // Each character is followed by a zero byte, giving 512 two-byte units; past the text every
    // unit is 'x', so none of them ends the string.
    for (std::size_t i = 0; i < 512; ++i) {
        unterminated.push_back(static_cast<BYTE>(i < text.size() ? text[i] : 'x'));
        unterminated.push_back(0);
    }
    sim::set_value(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString", REG_SZ,
                   unterminated);
    expect_fatal([] { run_real_uninstaller(SHARED_PRODUCT_CODE); }, "Error in uninstall string");
}

// purge_arp_cache returns 0 while the cache key is missing and 1 once it exists. It removes the
// shared and alternate codes' subtrees and keeps every other code's entry.
TEST_F(uninstall, purge_deletes_only_the_two_codes_cache_entries)
{
    const std::string cache = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";
    EXPECT_EQ(purge_arp_cache(), 0);

    sim::create_key(HKEY_LOCAL_MACHINE, cache);
    EXPECT_EQ(purge_arp_cache(), 1);

    sim::set_string(HKEY_LOCAL_MACHINE, cache + "\\" + SHARED_PRODUCT_CODE, "SlowInfoCache", "a");
    // The alternate entry holds only a subkey, so its removal has to take the whole subtree.
    sim::set_string(HKEY_LOCAL_MACHINE, cache + "\\" + ALTERNATE_PRODUCT_CODE + "\\Sub", "x", "b");
    sim::set_string(HKEY_LOCAL_MACHINE, cache + "\\" + PARKING_PRODUCT_CODE, "SlowInfoCache", "c");
    EXPECT_EQ(purge_arp_cache(), 1);
    // Only the parking code's entry is left.
    EXPECT_EQ(sim::subkeys(HKEY_LOCAL_MACHINE, cache), std::vector<std::string>{PARKING_PRODUCT_CODE});
    EXPECT_TRUE(sim::message_boxes().empty());
}

TEST_F(uninstall, stage_removes_the_alternate_title_and_leaves_the_other_whole_under_the_shared_code)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    // The shared code's subtree is dumped before the stage, so it can be compared whole after the
    // title has been parked and put back.
    const std::string remaining = sim::dump_tree(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE));
    add_real_uninstaller();
    // While the wait box is up, the title being removed stands under the
    // shared code and the remaining title is parked.
    sim::on_message_box([](const sim::message_box&) {
        EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "DisplayName"),
                  "Kestova 2");
        EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE)));
        EXPECT_TRUE(sim::file_exists(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe"));
    });

    uninstall_stage();

    EXPECT_EQ(box_texts(), std::vector<std::string>{WAIT_TEXT});
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    // The remaining title returns with every value and subkey it had.
    EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)), remaining);
    // The stage leaves no setup_is.exe in the shared folder.
    EXPECT_FALSE(sim::file_exists(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe"));
    expect_no_registration(ALTERNATE_PRODUCT_CODE);
    expect_no_registration(PARKING_PRODUCT_CODE);
}

TEST_F(uninstall, stage_without_a_remaining_title_parks_nothing_and_removes_the_title)
{
    add_redirected_title("Kestova 2");
    add_real_uninstaller();
    uninstall_stage();
    EXPECT_EQ(box_texts(), std::vector<std::string>{WAIT_TEXT});
    expect_no_registration(SHARED_PRODUCT_CODE);
    expect_no_registration(ALTERNATE_PRODUCT_CODE);
    expect_no_registration(PARKING_PRODUCT_CODE);
}

TEST_F(uninstall, a_failed_start_leaves_both_titles_as_they_were)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    // The whole uninstall tree and the info root are dumped, each without its last character, so a
    // change anywhere shows up in the comparison.
    const std::string before =
        sim::dump_tree(HKEY_LOCAL_MACHINE, UNINSTALL_PATH.substr(0, UNINSTALL_PATH.size() - 1)) +
        sim::dump_directory(INFO_ROOT_PATH.substr(0, INFO_ROOT_PATH.size() - 1));
    // 2 is the file-not-found result of a shell start. Every move the stage made before the start
    // must be undone.
    sim::force_shell_result(2);
    uninstall_stage();
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Failed to run setup_is.exe"});
    const std::string after =
        sim::dump_tree(HKEY_LOCAL_MACHINE, UNINSTALL_PATH.substr(0, UNINSTALL_PATH.size() - 1)) +
        sim::dump_directory(INFO_ROOT_PATH.substr(0, INFO_ROOT_PATH.size() - 1));
    EXPECT_EQ(after, before);
}

TEST_F(uninstall, a_click_before_the_uninstaller_has_ended_is_asked_again)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    // The uninstaller removes its title only at the end of a long run.
    sim::add_program(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe", [](const sim::started_program&) {
        // The key disappears only at 4500, close to the end of the 5000 run, so early answers find
        // the title still registered and the stage asks again.
        sim::schedule(4500, [] { sim::delete_key(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)); });
        return DWORD{5000};
    });

    // Answers are taken in order: OK on the wait box, then Retry twice on the box that says the
    // uninstall is still running.
    sim::queue_answers({IDOK, IDRETRY, IDRETRY});

    uninstall_stage();

    EXPECT_EQ(box_texts(), (std::vector<std::string>{WAIT_TEXT, STILL_RUNNING_TEXT, STILL_RUNNING_TEXT}));
    // The existing comment decodes 0x45 as MB_RETRYCANCEL (5) plus MB_ICONINFORMATION (0x40).
    EXPECT_EQ(sim::message_boxes()[1].style, 0x45u); // Retry and Cancel, information
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    expect_no_registration(ALTERNATE_PRODUCT_CODE);
    expect_no_registration(PARKING_PRODUCT_CODE);
}

TEST_F(uninstall, an_uninstaller_that_never_ends_does_not_trap_the_user_and_nothing_moves_under_it)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    // INFINITE as the run time models a process that never ends.
    sim::add_program(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe",
                     [](const sim::started_program&) { return INFINITE; });
    // After OK and one Retry, Cancel stops the waiting; a fourth box then explains what was left.
    sim::queue_answers({IDOK, IDRETRY, IDCANCEL});

    uninstall_stage();

    // The uninstaller may still remove whatever stands under the shared
    // code: nothing is moved or deleted while it runs, and the user learns
    // that the next run puts things right.
    ASSERT_EQ(sim::message_boxes().size(), 4u);
    EXPECT_EQ(sim::message_boxes()[3].text,
              "The uninstall is still running, so the patch leaves the titles' registrations as they are for "
              "now.\nWhen the uninstall has ended, run kestova-patch.exe again: it puts everything right.");
    // Same system-modal warning style as the failed start.
    EXPECT_EQ(sim::message_boxes()[3].style, 0x1030u);
    // The title being removed still stands under the shared code, and the remaining title stays
    // parked.
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "DisplayName"),
              "Kestova 3");
    EXPECT_TRUE(sim::file_exists(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe"));
    expect_registration(PARKING_PRODUCT_CODE, "Kestova 2");
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE)));
}

TEST_F(uninstall, a_cancelled_removal_keeps_the_title_and_its_folder)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    // The uninstaller ends without removing the entry, so the stage must undo the swap.
    add_real_uninstaller(false);
    uninstall_stage();
    ASSERT_EQ(sim::message_boxes().size(), 2u);
    EXPECT_EQ(
        sim::message_boxes()[1].text,
        "The uninstall did not complete: the title is still registered.\nIt stays installed as before.");
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "DisplayName"),
              "Kestova 3");
    // The alternate folder has setup_is.exe again, as add_redirected_title left it.
    EXPECT_TRUE(sim::file_exists(folder_path(ALTERNATE_PRODUCT_CODE) + "\\setup_is.exe"));
    expect_no_registration(PARKING_PRODUCT_CODE);
}

TEST_F(uninstall, nothing_under_the_alternate_code_changes_nothing)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // The journal is cleared so only what the stage does is counted.
    sim::clear_journal();
    uninstall_stage();
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_NE(sim::message_boxes()[0].text.find(ALTERNATE_PRODUCT_CODE), std::string::npos);
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    // A single record, the box: no registry or file operation happened.
    EXPECT_EQ(sim::journal().size(), 1u); // the message box only
}

// A title left parked goes back first; the run then ends with the box that
// says so, and the removal is started again by the user.
TEST_F(uninstall, a_leftover_parked_title_goes_back_to_the_shared_code_first)
{
    // A title is left under the parking code, and none is under the shared code.
    add_title(PARKING_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    add_real_uninstaller();
    uninstall_stage();
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    expect_no_registration(PARKING_PRODUCT_CODE);
    expect_registration(ALTERNATE_PRODUCT_CODE, "Kestova 3");
    // That run starts no uninstaller; the user has to run the removal again.
    EXPECT_TRUE(sim::started_programs().empty());
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_NE(sim::message_boxes()[0].text.find("interrupted"), std::string::npos);
}

TEST_F(uninstall, a_leftover_parked_title_with_the_shared_code_taken_changes_nothing)
{
    // Both the parking and the shared code hold a title, so the parked one cannot go back. The box
    // names the parking code, and nothing changes.
    add_title(PARKING_PRODUCT_CODE, "Kestova 2");
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    uninstall_stage();
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_NE(sim::message_boxes()[0].text.find(PARKING_PRODUCT_CODE), std::string::npos);
    expect_registration(PARKING_PRODUCT_CODE, "Kestova 2");
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    EXPECT_TRUE(sim::started_programs().empty());
}

TEST_F(uninstall, a_remaining_title_that_cannot_be_parked_stops_the_stage_unchanged)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_redirected_title("Kestova 3");
    // Locking data1.hdr in the shared folder makes parking the remaining title fail. The stage
    // must stop before changing anything or starting the uninstaller.
    sim::lock_path(folder_path(SHARED_PRODUCT_CODE) + "\\data1.hdr");
    uninstall_stage();
    ASSERT_EQ(sim::message_boxes().size(), 1u);
    EXPECT_NE(sim::message_boxes()[0].text.find("could not be moved aside"), std::string::npos);
    expect_registration(SHARED_PRODUCT_CODE, "Kestova 2");
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "DisplayName"),
              "Kestova 3");
    EXPECT_TRUE(sim::started_programs().empty());
}

} // namespace
