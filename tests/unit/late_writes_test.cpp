// Programs that write after the patch has moved their title on, or that
// work where the patch cannot see them: a setup or uninstaller engine that
// writes under the shared code late, or registers its title after every
// process the patch watches has ended. No move writes onto another
// registration, and the next run puts the titles right.
#include "whole_run_test.h"

#include <algorithm>

using namespace platform;

namespace
{

using namespace stage_scenarios;

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

const std::string TAKEN_BOX = "The registration under " + std::string(PARKING_PRODUCT_CODE) +
                              " was not moved to " + SHARED_PRODUCT_CODE +
                              ": something else is already registered under " + SHARED_PRODUCT_CODE;
const std::string SETUP_NOT_READY_BOX = "The disc's setup has not said that it is ready";

class late_writes : public whole_run_test
{
  protected:
    static int boxes_starting_with(const std::string& prefix)
    {
        const auto& boxes = sim::message_boxes();
        return static_cast<int>(std::count_if(boxes.begin(), boxes.end(), [&](const sim::message_box& box) {
            return starts_with(box.text, prefix);
        }));
    }

    // The first title under the shared code with its own uninstaller, the
    // second under the alternate code redirected, nothing parked and
    // nothing of the one in the other's entry.
    static void expect_both_whole(const std::string& first, const std::string& second)
    {
        EXPECT_EQ(registration_fault(first, SHARED_PRODUCT_CODE), "");
        EXPECT_EQ(registration_fault(second, ALTERNATE_PRODUCT_CODE), "");
        EXPECT_EQ(codes_holding(first), std::vector<std::string>{SHARED_PRODUCT_CODE});
        EXPECT_EQ(codes_holding(second), std::vector<std::string>{ALTERNATE_PRODUCT_CODE});
        expect_no_registration(PARKING_PRODUCT_CODE);
        EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "DisplayIcon"));
        EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE) + "\\Kestova3Only"));
        EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, RUN_ONCE, "Kestova Patch"));
    }

    // Stopped with the parked title whole and parked, the arrangement for
    // the next logon made, and the user told which codes.
    static void expect_parked_and_told(const std::string& parked)
    {
        EXPECT_EQ(registration_fault(parked, PARKING_PRODUCT_CODE), "");
        EXPECT_EQ(codes_holding(parked), std::vector<std::string>{PARKING_PRODUCT_CODE});
        EXPECT_EQ(boxes_starting_with(TAKEN_BOX), 1) << last_box_text();
        EXPECT_NE(last_box_text().find(PARKING_PRODUCT_CODE), std::string::npos);
        EXPECT_TRUE(sim::get_value(HKEY_LOCAL_MACHINE, RUN_ONCE, "Kestova Patch"));
    }

    // The run after the next logon, once the other program has finished.
    static void next_logon_run()
    {
        sim::on_journal_line(nullptr);
        sim::clear_answers();
        sim::let_time_pass(60 * 1000);
        start(LASTING_COPY, RESUME_ARGUMENT);
    }

    // What the new title's engine writes under the shared code once the
    // patch has moved that title on: when the patch saves the retargeted
    // shortcut, before the parked title comes back.
    static void write_late_after_shortcut(void (*late_write)())
    {
        sim::on_journal_line([late_write](const std::string& line) {
            if (starts_with(line, "save shortcut")) {
                late_write();
            }
        });
    }
};

void late_value()
{
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "DisplayIcon",
                    "C:\\Games\\Kestova 3\\ks3.exe,0");
}

void late_subkey()
{
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE) + "\\Kestova3Only", "Shown", "1");
}

// The engine rebuilds the new title's entry under the shared code (its
// folder has moved on with the title).
void rebuilt_entry()
{
    const std::string entry = entry_path(SHARED_PRODUCT_CODE);
    sim::set_string(HKEY_LOCAL_MACHINE, entry, "DisplayName", "Kestova 3");
    sim::set_string(HKEY_LOCAL_MACHINE, entry, "UninstallString", uninstall_string_for(SHARED_PRODUCT_CODE));
    sim::set_string(HKEY_LOCAL_MACHINE, entry, "LogFile", log_file_for(SHARED_PRODUCT_CODE));
    sim::set_string(HKEY_LOCAL_MACHINE, entry, "DisplayIcon", "C:\\Games\\Kestova 3\\ks3.exe,0");
}

// ---------------------------------------------------------------------------
// Install stage: something written under the shared code between the new
// title's move and the parked title's return.

TEST_F(late_writes,
       install_stage_late_value_subkey_or_rebuilt_entry_stops_the_return_and_the_next_run_finishes)
{
    const std::pair<const char*, void (*)()> writes[] = {
        {"a late value", late_value}, {"a late subkey", late_subkey}, {"a rebuilt entry", rebuilt_entry}};
    for (const auto& write : writes) {
        SCOPED_TRACE(write.first);
        SetUp();
        arrange_title_2_installed();
        write_late_after_shortcut(write.second);
        start();
        expect_parked_and_told("Kestova 2");
        EXPECT_EQ(registration_fault("Kestova 3", ALTERNATE_PRODUCT_CODE), "");
        EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "DisplayIcon"));

        next_logon_run();
        expect_both_whole("Kestova 2", "Kestova 3");
        EXPECT_NE(last_box_text().find("had written under " + std::string(SHARED_PRODUCT_CODE)),
                  std::string::npos)
            << last_box_text();
    }
}

// ---------------------------------------------------------------------------
// Uninstall stage: the uninstaller writes under the shared code after it
// removed its title, while the patch deletes the folder it left.

TEST_F(late_writes, uninstall_stage_late_value_or_subkey_stops_the_return_and_the_next_run_finishes)
{
    for (void (*write)() : {late_value, late_subkey}) {
        SetUp();
        arrange_both_titles_redirected();
        sim::add_file(UNINSTALL_MODULE, PATCH_BYTES);
        const std::string folder_deleted = "delete " + folder_path(SHARED_PRODUCT_CODE);
        bool written = false;
        sim::on_journal_line([&](const std::string& line) {
            if (!written && starts_with(line, folder_deleted)) {
                written = true;
                write();
            }
        });
        sim::queue_answers({IDOK});
        start(UNINSTALL_MODULE);
        ASSERT_TRUE(written);
        expect_parked_and_told("Kestova 2");
        EXPECT_TRUE(codes_holding("Kestova 3").empty());

        next_logon_run();
        EXPECT_EQ(registration_fault("Kestova 2", SHARED_PRODUCT_CODE), "");
        EXPECT_EQ(codes_holding("Kestova 2"), std::vector<std::string>{SHARED_PRODUCT_CODE});
        EXPECT_TRUE(codes_holding("Kestova 3").empty());
        expect_no_registration(PARKING_PRODUCT_CODE);
        expect_no_registration(ALTERNATE_PRODUCT_CODE);
        EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "DisplayIcon"));
        EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE) + "\\Kestova3Only"));
        EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, RUN_ONCE, "Kestova Patch"));
    }
}

// ---------------------------------------------------------------------------
// The repair's reading of what stands under the shared code while a title
// is parked.

// A title installed by hand meanwhile is a whole registration: it is no
// late write. With the alternate code free, it goes there as the new title
// of a swap that did not finish, and the parked title comes back.
TEST_F(late_writes, a_title_installed_by_hand_while_one_is_parked_takes_the_alternate_code)
{
    add_title(PARKING_PRODUCT_CODE, "Kestova 2");
    add_title(SHARED_PRODUCT_CODE, "Kestova 3");
    add_uninstall_shortcut(ALL_USERS_PROGRAMS, "Kestova 3", SHARED_PRODUCT_CODE);
    sim::add_file(LASTING_COPY, PATCH_BYTES);
    start(LASTING_COPY, RESUME_ARGUMENT);
    expect_both_whole("Kestova 2", "Kestova 3");
}

// With both codes taken by whole titles, nothing can come back without
// writing onto one of them: every title stays whole where it stands, the
// hand-installed one included, and the user is told.
TEST_F(late_writes, a_whole_title_under_each_code_stays_where_it_stands)
{
    add_title(PARKING_PRODUCT_CODE, "Kestova 2");
    add_redirected_title_3();
    add_title(SHARED_PRODUCT_CODE, "Kestova 3");
    const std::string before = sim::dump_tree(HKEY_LOCAL_MACHINE, UNINSTALL_KEY);
    sim::add_file(LASTING_COPY, PATCH_BYTES);
    start(LASTING_COPY, RESUME_ARGUMENT);
    EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, UNINSTALL_KEY), before);
    EXPECT_NE(last_box_text().find(PARKING_PRODUCT_CODE), std::string::npos) << last_box_text();
}

// ---------------------------------------------------------------------------
// An engine outside the job and the process tree (started through a
// service or COM) registers the new title 60 s after the setup's only
// process ended, without ever signalling.

void add_disc_with_detached_engine()
{
    add_cd_drive("D:\\", "Kestova 3");
    sim::add_file("D:\\setup.exe", setup_exe_image(STAMP_2004));
    sim::add_program("D:\\setup.exe", [](const sim::started_program&) {
        // Not a child of the setup: an event of the machine's own.
        sim::schedule(200 + 60 * 1000, [] {
            add_title(SHARED_PRODUCT_CODE, "Kestova 3");
            add_uninstall_shortcut(ALL_USERS_PROGRAMS, "Kestova 3", SHARED_PRODUCT_CODE);
        });
        return DWORD{200};
    });
}

// The user answers the question once the engine's window has closed, 40 s
// after it appeared (30 s after the setup ended): Retry and Cancel alike
// take the registered title as the setup's work.
TEST_F(late_writes, a_detached_engine_registering_late_is_waited_for_with_retry_or_cancel)
{
    for (const int answer : {IDRETRY, IDCANCEL}) {
        SCOPED_TRACE(answer == IDRETRY ? "Retry" : "Cancel");
        SetUp();
        add_title(SHARED_PRODUCT_CODE, "Kestova 2");
        add_uninstall_shortcut(ALL_USERS_PROGRAMS, "Kestova 2", SHARED_PRODUCT_CODE);
        add_disc_with_detached_engine();
        sim::on_message_box([](const sim::message_box& box) {
            if (starts_with(box.text, SETUP_NOT_READY_BOX)) {
                EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)));
                sim::let_time_pass(40 * 1000);
            }
        });
        sim::queue_answers({IDYES, answer});
        start();
        EXPECT_EQ(boxes_starting_with(SETUP_NOT_READY_BOX), 1);
        EXPECT_EQ(boxes_starting_with("Gave up"), 0);
        expect_both_whole("Kestova 2", "Kestova 3");
        EXPECT_EQ(shortcut_arguments(shortcut_path(ALL_USERS_PROGRAMS, "Kestova 3")),
                  uninstall_arguments(ALTERNATE_PRODUCT_CODE));
    }
}

// Retry before the engine has registered waits again and asks again; the
// second Retry, after the registration, goes on with the swap.
TEST_F(late_writes, retry_before_the_detached_engine_registers_asks_again)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_disc_with_detached_engine();
    sim::queue_answers({IDYES, IDRETRY, IDRETRY});
    start();
    EXPECT_EQ(boxes_starting_with(SETUP_NOT_READY_BOX), 2);
    expect_both_whole("Kestova 2", "Kestova 3");
}

// Cancel while what stands under the shared code is no whole new title
// (the engine has written part of it): the installed title is not put
// back onto it; it stays parked and the next run puts it right.
TEST_F(late_writes, cancel_with_part_of_a_title_under_the_shared_code_keeps_the_installed_title_parked)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    add_cd_drive("D:\\", "Kestova 3");
    sim::add_file("D:\\setup.exe", setup_exe_image(STAMP_2004));
    sim::add_program("D:\\setup.exe", [](const sim::started_program&) {
        sim::schedule(20 * 1000, late_value);
        return DWORD{200};
    });
    sim::queue_answers({IDYES, IDCANCEL});
    start();
    expect_parked_and_told("Kestova 2");

    next_logon_run();
    EXPECT_EQ(registration_fault("Kestova 2", SHARED_PRODUCT_CODE), "");
    expect_no_registration(PARKING_PRODUCT_CODE);
    EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "DisplayIcon"));
}

// ---------------------------------------------------------------------------
// The uninstaller's engine, out of sight, removes its title 60 s after the
// uninstaller's only process ended.

TEST_F(late_writes, an_uninstaller_engine_out_of_sight_is_asked_about_before_anything_moves)
{
    arrange_both_titles_redirected();
    sim::add_file(UNINSTALL_MODULE, PATCH_BYTES);
    sim::add_program(folder_path(SHARED_PRODUCT_CODE) + "\\setup_is.exe", [](const sim::started_program&) {
        sim::schedule(100 + 60 * 1000,
                      [] { sim::delete_key(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)); });
        return DWORD{100};
    });
    // Retry once too early, then once the removal is over.
    sim::on_message_box([](const sim::message_box& box) {
        if (starts_with(box.text, "The uninstall has not finished")) {
            sim::let_time_pass(30 * 1000);
        }
    });
    sim::queue_answers({IDOK, IDRETRY, IDRETRY});
    start(UNINSTALL_MODULE);
    EXPECT_EQ(boxes_starting_with("The uninstall has not finished"), 2);
    EXPECT_EQ(registration_fault("Kestova 2", SHARED_PRODUCT_CODE), "");
    EXPECT_EQ(codes_holding("Kestova 2"), std::vector<std::string>{SHARED_PRODUCT_CODE});
    EXPECT_TRUE(codes_holding("Kestova 3").empty());
    expect_no_registration(PARKING_PRODUCT_CODE);
    expect_no_registration(ALTERNATE_PRODUCT_CODE);
    EXPECT_FALSE(sim::get_value(HKEY_LOCAL_MACHINE, RUN_ONCE, "Kestova Patch"));
}

} // namespace
