/*
 * Tests that move a title's registration from one product code to another. A registration has two
 * halves: the uninstall entry in the registry and the product folder under the info root.
 * relocate_registration moves both halves, while move_install_info_folder and move_uninstall_entry
 * each move one. The entry is read once through read_uninstall_entry into an uninstall_entry
 * record, and folder_text_of takes the folder text from that record. entry_destination_free_for
 * and undo_uninstall_entry_move handle the leftovers of a move that was cut off. Each test builds
 * its state in the sim, makes the calls, and compares registry and folder dumps, message boxes, or
 * the fatal text checked by expect_fatal or run_operation.
 */
#include "registration.h"

#include <cctype>

using namespace platform;

namespace
{

// An empty fixture. It only gives these tests a suite name on top of patch_test's setup.
class relocation : public patch_test
{
};

TEST_F(relocation, a_registration_moves_whole_and_back_byte_for_byte)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // Both halves are snapshotted before the first move, so the round trip can be compared dump
    // for dump rather than value by value.
    const std::string folder_before = sim::dump_directory(folder_path(SHARED_PRODUCT_CODE));
    const std::string entry_before = sim::dump_tree(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE));

    // A return of 1 means both the folder and the entry moved.
    EXPECT_EQ(relocate_registration(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE), 1);
    expect_registration(PARKING_PRODUCT_CODE, "Kestova 2");
    expect_no_registration(SHARED_PRODUCT_CODE);
    EXPECT_EQ(sim::dump_directory(folder_path(PARKING_PRODUCT_CODE)), folder_before);

    // Moving back must restore the entry's exact dump. This shows that the second rewrite undoes
    // the first and that nothing is added or dropped on the way.
    EXPECT_EQ(relocate_registration(PARKING_PRODUCT_CODE, SHARED_PRODUCT_CODE), 1);
    expect_no_registration(PARKING_PRODUCT_CODE);
    EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)), entry_before);
    EXPECT_EQ(sim::dump_directory(folder_path(SHARED_PRODUCT_CODE)), folder_before);
    EXPECT_TRUE(sim::message_boxes().empty());
}

// The quoted path only tells the code: a folder it names outside the root
// is never moved, the code's folder under the root is.
TEST_F(relocation, the_folder_moved_is_the_named_codes_under_the_root_wherever_the_text_points)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // The quoted path points to a folder outside the root whose last part looks like a product
    // code, to see whether the move follows the text or the code.
    const std::string elsewhere = "D:\\Other Place\\{5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}";
    sim::add_file(elsewhere + "\\setup.exe", {1});
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    "\"" + elsewhere + "\\setup.exe\" -l0x9 {5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}");
    const std::string under_root = sim::dump_directory(folder_path(SHARED_PRODUCT_CODE));
    // The return of 1 comes from moving the root's folder for the source code. The folder named in
    // the text keeps its byte and gets no sibling under the destination code.
    EXPECT_EQ(move_install_info_folder(SHARED_PRODUCT_CODE, ALTERNATE_PRODUCT_CODE), 1);
    EXPECT_EQ(sim::dump_directory(folder_path(ALTERNATE_PRODUCT_CODE)), under_root);
    EXPECT_EQ(sim::file_bytes(elsewhere + "\\setup.exe"), std::vector<BYTE>{1});
    EXPECT_FALSE(sim::directory_exists("D:\\Other Place\\" + std::string(ALTERNATE_PRODUCT_CODE)));
}

// A first "{" that is not the product code being moved: rewriting there
// would break the text (here the quoted path of the uninstaller), so
// neither the folder nor the entry moves.
class foreign_brace : public relocation, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(foreign_brace, stops_the_move_before_anything_is_written)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // The same scenario runs once for each value. The text is built so that its first "{" is not
    // the code being moved: "{x}" before the quoted path, or a "{" followed by 37 other characters
    // before the real code.
    const std::string value = GetParam();
    const std::string text =
        value == "UninstallString"
            ? "RunDll32 {x}.dll \"" + folder_path(SHARED_PRODUCT_CODE) + "\\setup.exe\" -l0x9"
            : "C:\\Logs\\{" + std::string(37, 'y') + "\\" + SHARED_PRODUCT_CODE + ".ilg";
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), value, text);
    const std::string before = sim::dump_tree(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE));
    // The move ends on the "ASSERT ptr" check. The checks after it confirm that this happens
    // before the folder rename and before any write to either entry.
    expect_fatal([] { relocate_registration(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); }, "ASSERT ptr");
    EXPECT_TRUE(sim::directory_exists(folder_path(SHARED_PRODUCT_CODE)));
    EXPECT_FALSE(sim::directory_exists(folder_path(PARKING_PRODUCT_CODE)));
    EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)), before);
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
}

// Two instances, one for each of the values whose first "{" is rewritten.
INSTANTIATE_TEST_SUITE_P(values, foreign_brace, ::testing::Values("UninstallString", "LogFile"));

TEST_F(relocation, the_code_is_recognised_whatever_its_letter_case_and_a_repeated_move_is_accepted)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // A lower-case copy of the code, so the LogFile text below names the folder in a letter case
    // the move must still recognise.
    std::string lower = SHARED_PRODUCT_CODE;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "LogFile",
                    INFO_ROOT_PATH + lower + "\\setup.ilg");
    // The uninstall string already names the destination, as after a move
    // cut off between its rewrite and its copy.
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    uninstall_string_for(PARKING_PRODUCT_CODE));
    // The move accepts a text that already names the destination and leaves it as it is. The
    // lower-case LogFile comes out in the form log_file_for gives for the destination.
    EXPECT_EQ(move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE), 1);
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "LogFile"),
              log_file_for(PARKING_PRODUCT_CODE));
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "UninstallString"),
              uninstall_string_for(PARKING_PRODUCT_CODE));
}

TEST_F(relocation, the_folder_move_is_silent_and_changes_nothing_without_an_entry)
{
    // Only the folder exists. With no entry to read, the folder move returns 0, leaves the folder
    // in place and shows no box, so a caller can use it on a half-present registration.
    sim::add_file(folder_path(SHARED_PRODUCT_CODE) + "\\setup.exe", {1});
    EXPECT_EQ(move_install_info_folder(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE), 0);
    EXPECT_TRUE(sim::directory_exists(folder_path(SHARED_PRODUCT_CODE)));
    EXPECT_TRUE(sim::message_boxes().empty());
}

// The entry is read once into a record that every check of the move takes:
// the folder move opens it once (the destination's entry once, to see that
// it is free, and the registry's root once, to write it to disc), and what
// it checked is what it read.
TEST_F(relocation, a_folder_move_reads_the_entry_once)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    EXPECT_EQ(move_install_info_folder(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE), 1);
    // These counts fix how often the registry is touched by one folder move. Two queries for the
    // two texts show the record is filled once and then reused. The counts would change if any
    // check read the entry again.
    EXPECT_EQ(sim::call_count("RegOpenKeyA"), 3);
    EXPECT_EQ(sim::call_count("RegQueryValueExA"), 2);
    EXPECT_EQ(sim::call_count("RegCloseKey"), 2);
    // Every handle that was opened must have been released by the time the move returns.
    EXPECT_EQ(sim::open_handle_count(), 0);
}

TEST_F(relocation, the_folder_text_runs_from_after_the_first_quote_to_the_first_brace_after_it)
{
    // The helper writes the uninstall string, reads the record and returns the parsed folder text.
    // It returns "none" when folder_text_of fails and "no entry" when the record cannot be read.
    const auto folder_text = [](const std::string& uninstall_string) {
        sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                        uninstall_string);
        uninstall_entry entry;
        // The buffer is seeded with text so the check below can see that a failed parse leaves it
        // empty rather than untouched.
        char folder[TEXT_BUFFER_SIZE] = "not touched";
        if (!read_uninstall_entry(SHARED_PRODUCT_CODE, &entry)) {
            return std::string("no entry");
        }
        const bool found = folder_text_of(entry, folder);
        EXPECT_EQ(found, folder[0] != '\0') << uninstall_string;
        return found ? std::string(folder) : std::string("none");
    };
    // The text runs from after the first double quote up to and including the first "}" after it.
    // A "{a}" before the quote and a later "{c}" are both ignored.
    EXPECT_EQ(folder_text("{a} \"C:\\Info\\{b}\\{c}\\setup.exe\" -l0x9"), "C:\\Info\\{b}");
    EXPECT_EQ(folder_text("\"C:\\Info}\\x\""), "C:\\Info}");
    // With no double quote at all, or no "}" after the quote, there is no folder text, even though
    // a braced code appears elsewhere.
    EXPECT_EQ(folder_text("C:\\Info\\{b}\\setup.exe"), "none");
    EXPECT_EQ(folder_text("{b} \"C:\\Info\\setup.exe\""), "none");
    // A text that fills the buffer without its end is not read whole.
    EXPECT_EQ(folder_text("\"C:\\{b}" + std::string(600, 'x')), "none");

    uninstall_entry entry;
    // The alternate code has no entry, so the record cannot be read.
    EXPECT_FALSE(read_uninstall_entry(ALTERNATE_PRODUCT_CODE, &entry));
}

// A failed read keeps its own last error, whatever the reads after it do.
TEST_F(relocation, the_record_keeps_each_failed_reads_last_error)
{
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "LogFile",
                    log_file_for(SHARED_PRODUCT_CODE));
    // Only the first query fails, and that is the uninstall string read. The second query, for the
    // log file, succeeds on its own.
    sim::fail_call("RegQueryValueExA", 1, ERROR_ACCESS_DENIED);
    // A known last error is planted before the read. The record must keep this value for the
    // failed field, not one from a later call.
    SetLastError(1234);
    uninstall_entry entry;
    ASSERT_TRUE(read_uninstall_entry(SHARED_PRODUCT_CODE, &entry));
    EXPECT_EQ(entry.uninstall_string.result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(entry.uninstall_string.last_error, 1234u);
    EXPECT_EQ(entry.log_file.result, ERROR_SUCCESS);
    EXPECT_EQ(std::string(entry.log_file.text), log_file_for(SHARED_PRODUCT_CODE));
    char folder[TEXT_BUFFER_SIZE];
    // A record whose uninstall string read failed yields no folder text, even though its log file
    // text is present.
    EXPECT_FALSE(folder_text_of(entry, folder));
}

TEST_F(relocation, a_refused_rename_returns_0_and_the_entry_still_moves)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 3");
    sim::lock_path(folder_path(SHARED_PRODUCT_CODE) + "\\data1.hdr");
    // A locked file inside the folder makes the rename fail. The return is 0, but the entry half
    // still moves, so the registry ends up under the parking code while the folder stays under the
    // shared code.
    EXPECT_EQ(relocate_registration(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE), 0);
    EXPECT_TRUE(sim::directory_exists(folder_path(SHARED_PRODUCT_CODE)));
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "DisplayName"),
              "Kestova 3");
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)));
}

TEST_F(relocation, only_the_first_product_code_of_each_value_is_rewritten_and_each_value_keeps_its_type)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // The code appears twice in this text: once in the quoted path and once at the end. Only the
    // first one may change.
    const std::string twice = uninstall_string_for(SHARED_PRODUCT_CODE) + " " + SHARED_PRODUCT_CODE;
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString", twice,
                    REG_EXPAND_SZ);
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "LogFile",
                    log_file_for(SHARED_PRODUCT_CODE), REG_EXPAND_SZ);

    // Both texts are written back as REG_EXPAND_SZ. A rewrite that stored them as plain strings
    // would fail the type checks below.
    EXPECT_EQ(move_uninstall_entry(SHARED_PRODUCT_CODE, ALTERNATE_PRODUCT_CODE), 1);

    const auto uninstall =
        sim::get_value(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "UninstallString");
    ASSERT_TRUE(uninstall.has_value());
    EXPECT_EQ(uninstall->type, REG_EXPAND_SZ); // still expandable
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "UninstallString"),
              uninstall_string_for(ALTERNATE_PRODUCT_CODE) + " " + SHARED_PRODUCT_CODE);
    const auto log = sim::get_value(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "LogFile");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->type, REG_EXPAND_SZ);
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "LogFile"),
              log_file_for(ALTERNATE_PRODUCT_CODE));
    // Every other value and subkey arrives unchanged.
    EXPECT_EQ(sim::get_value(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE), "InstallLocation")->type,
              REG_EXPAND_SZ);
    EXPECT_EQ(
        sim::get_string(HKEY_LOCAL_MACHINE, entry_path(ALTERNATE_PRODUCT_CODE) + "\\Components", "Main"),
        "Kestova 2 files");
}

// A move never writes into another registration: a destination holding
// anything the source does not (another title, a late value or subkey) stops
// both halves of the move before they write, with a box naming both codes.
TEST_F(relocation, a_destination_holding_anything_else_stops_the_move_before_it_writes)
{
    // Four kinds of occupant: a whole other title, an extra value, an extra subkey, and a value
    // the source also has but with different data. Each is something the source does not hold
    // exactly.
    const std::vector<std::function<void()>> occupants = {
        [] { add_title(PARKING_PRODUCT_CODE, "Kestova 3"); },
        [] { sim::set_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "DisplayIcon", "x.ico"); },
        [] { sim::create_key(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE) + "\\Kestova3Only"); },
        // The source's own value with other data is someone else's too.
        [] { sim::set_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "Publisher", "Other"); },
    };
    // Each occupant is tried twice, starting from the folder half and from the entry half. Either
    // half alone must refuse, so a caller cannot get around the check by the order of its calls.
    for (std::size_t i = 0; i < occupants.size(); ++i) {
        for (const bool folder_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << "occupant " << i << (folder_first ? ", folder" : ", entry"));
            // The sim is reset on every pass so one occupant's keys cannot leak into the next
            // case.
            sim::reset();
            add_title(SHARED_PRODUCT_CODE, "Kestova 2");
            occupants[i]();
            const std::string before =
                sim::dump_tree(HKEY_LOCAL_MACHINE, "SOFTWARE") + sim::dump_directory("C:\\Program Files");
            const run_outcome outcome = run_operation([&] {
                if (folder_first) {
                    move_install_info_folder(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE);
                } else {
                    move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE);
                }
            });
            // The refusal ends the process through its box. run_operation reports that the process
            // ended instead of letting the test runner stop.
            EXPECT_TRUE(outcome.process_ended);
            EXPECT_EQ(
                last_box_text(),
                std::string("The registration under ") + SHARED_PRODUCT_CODE + " was not moved to " +
                    PARKING_PRODUCT_CODE + ": something else is already registered under " +
                    PARKING_PRODUCT_CODE +
                    " (a setup or uninstaller may still be at work).\nEach title stays where it stands. "
                    "Once the other program has finished, run the patch again: it puts this right.");
            // The registry under SOFTWARE and the program files tree must be unchanged. This
            // proves the check happens before any write to either half.
            EXPECT_EQ(sim::dump_tree(HKEY_LOCAL_MACHINE, "SOFTWARE") +
                          sim::dump_directory("C:\\Program Files"),
                      before);
        }
    }
}

// What an interrupted move left under the destination is finished: a
// copy that holds only part of the source, or a source whose deletion was
// cut off (the copy holds all of it and more).
TEST_F(relocation, an_unfinished_copy_or_a_half_deleted_source_does_not_stop_the_entry_move)
{
    // Two leftovers. In the first, the copy holds only part of the source. In the second, the copy
    // holds everything and the source has already lost its Components subkey.
    for (const bool source_half_deleted : {false, true}) {
        SCOPED_TRACE(source_half_deleted ? "half deleted source" : "unfinished copy");
        sim::reset();
        add_title(SHARED_PRODUCT_CODE, "Kestova 2");
        // The texts as the interrupted move left them: naming the destination.
        const std::string source = entry_path(SHARED_PRODUCT_CODE);
        const std::string copy = entry_path(PARKING_PRODUCT_CODE);
        // The source's texts already name the parking code, as they would after the rewrite step
        // of the interrupted move.
        sim::set_string(HKEY_LOCAL_MACHINE, source, "UninstallString",
                        uninstall_string_for(PARKING_PRODUCT_CODE));
        sim::set_string(HKEY_LOCAL_MACHINE, source, "LogFile", log_file_for(PARKING_PRODUCT_CODE));
        sim::set_string(HKEY_LOCAL_MACHINE, copy, "DisplayName", "Kestova 2");
        sim::set_string(HKEY_LOCAL_MACHINE, copy, "UninstallString",
                        uninstall_string_for(PARKING_PRODUCT_CODE));
        if (source_half_deleted) {
            sim::set_string(HKEY_LOCAL_MACHINE, copy, "LogFile", log_file_for(PARKING_PRODUCT_CODE));
            sim::set_string(HKEY_LOCAL_MACHINE, copy, "Publisher", "Quenmoor");
            sim::set_string(HKEY_LOCAL_MACHINE, copy, "InstallLocation", "C:\\Games\\Kestova 2",
                            REG_EXPAND_SZ);
            sim::set_dword(HKEY_LOCAL_MACHINE, copy, "NoModify", 1);
            sim::set_string(HKEY_LOCAL_MACHINE, copy + "\\Components", "Main", "Kestova 2 files");
            sim::delete_key(HKEY_LOCAL_MACHINE, source + "\\Components");
        }
        // A destination holding a subset, or a superset left by a source deletion that was cut
        // off, still counts as free for this source.
        EXPECT_TRUE(entry_destination_free_for(PARKING_PRODUCT_CODE, SHARED_PRODUCT_CODE));
        const run_outcome outcome =
            run_operation([] { move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); });
        EXPECT_FALSE(outcome.process_ended) << last_box_text();
        // The move finishes. The source key is gone, and the destination keeps the values and
        // subkey that exist only in the copy.
        EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)));
        EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "Publisher"),
                  "Quenmoor");
        EXPECT_EQ(
            sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE) + "\\Components", "Main"),
            "Kestova 2 files");
    }
}

TEST_F(relocation, text_outside_the_ansi_code_page_survives_the_move)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 3");
    // A byte string used three times: as value data, as a subkey name and as a value name. This
    // checks that the move keeps each one unchanged rather than passing it through the ANSI code
    // page.
    const std::string localised =
        "\xd0\x9a\xd0\xb5\xd1\x81\xd1\x82\xd0\xbe\xd0\xb2\xd0\xb0 \xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0";
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "Comments", localised);
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE) + "\\" + localised, localised,
                    localised);
    relocate_registration(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE);
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "Comments"), localised);
    EXPECT_EQ(
        sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE) + "\\" + localised, localised),
        localised);
}

TEST_F(relocation, the_entry_move_of_a_missing_entry_is_an_assertion)
{
    // With no entry, the folder move quietly returns 0, but the entry move has nothing to copy and
    // ends on its registry assertion.
    EXPECT_EQ(move_install_info_folder(ALTERNATE_PRODUCT_CODE, SHARED_PRODUCT_CODE), 0);
    expect_fatal([] { move_uninstall_entry(ALTERNATE_PRODUCT_CODE, SHARED_PRODUCT_CODE); },
                 "ASSERT ret == ERROR_SUCCESS");
}

TEST_F(relocation, product_codes_must_have_38_characters)
{
    // "{short}" and the empty text both fail the length check. The source code is checked first
    // and the destination second, each with its own assertion text.
    expect_fatal([] { move_install_info_folder("{short}", PARKING_PRODUCT_CODE); },
                 "ASSERT strlen (source_guid) == 38");
    expect_fatal([] { move_install_info_folder(SHARED_PRODUCT_CODE, ""); },
                 "ASSERT strlen (dest_guid) == 38");
}

// One failure case: the UninstallString text to store, and the fatal message the folder move must
// end with.
struct bad_uninstall_string {
    const char* value;
    const char* message;
};

// This fixture derives from patch_test directly. Each case sets only an UninstallString value,
// with no full title behind it.
class folder_parse_failure : public patch_test, public ::testing::WithParamInterface<bad_uninstall_string>
{
};

TEST_P(folder_parse_failure, ends_with_its_message_and_moves_nothing)
{
    // A real folder under the shared code. The check at the end shows that no failed parse renamed
    // it.
    sim::add_file(folder_path(SHARED_PRODUCT_CODE) + "\\setup.exe", {1});
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString", GetParam().value);
    expect_fatal([] { move_install_info_folder(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 GetParam().message);
    EXPECT_TRUE(sim::directory_exists(folder_path(SHARED_PRODUCT_CODE)));
}

// Four texts. The first has no quote. The second has a quoted path with no brace after it. The
// third has a "}" but no "{", so a folder text is found but holds no code. The fourth has a "{"
// too close to the end of the folder text.
INSTANTIATE_TEST_SUITE_P(
    values, folder_parse_failure,
    ::testing::Values(bad_uninstall_string{"C:\\setup.exe {5F3C9A21-7B4E-4D80-9C16-2E8A47B0D3F5}",
                                           "Error in uninstall string"},
                      bad_uninstall_string{"\"C:\\Program Files\\setup.exe\" -l0x9",
                                           "Error in uninstall string"},
                      bad_uninstall_string{"\"C:\\Folder}\\setup.exe\"", "Error in uninstall string"},
                      // A "{" too close to the end: a rewrite would run past the text.
                      bad_uninstall_string{"\"C:\\Info\\{5F3C}\\setup.exe\"", "Error in uninstall string"}));

TEST_F(relocation, an_unreadable_uninstall_string_shows_the_last_error_value)
{
    // The quoted text is 600 characters long, too long to be read whole into the record.
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    "\"" + std::string(600, 'x') + "\"");
    // The last error is set just before the call. The fatal message must show the value current
    // after the failed read, here 87.
    SetLastError(87);
    expect_fatal([] { move_install_info_folder(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 "Error when getting uninstall string (87)");
}

TEST_F(relocation, a_value_without_a_whole_product_code_is_rejected_before_anything_is_written)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // The log file text holds a "{" with fewer than 38 characters of code after it. The entry move
    // must reject it before rewriting either value.
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "LogFile",
                    "C:\\Info\\{5F3C9A21}.ilg");
    expect_fatal([] { move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); }, "ASSERT ptr");
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "LogFile"),
              "C:\\Info\\{5F3C9A21}.ilg");
    // The uninstall string, which is rewritten before the log file, is still untouched. This shows
    // the check covers both texts before the first write.
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString"),
              uninstall_string_for(SHARED_PRODUCT_CODE));
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
}

TEST_F(relocation, missing_log_file_and_failed_writes_have_their_messages)
{
    // This entry has an uninstall string but no log file. The move stops with the log file
    // message, showing a last error of 0.
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    uninstall_string_for(SHARED_PRODUCT_CODE));
    SetLastError(0);
    expect_fatal([] { move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 "Error when getting logfile name (0)");

    sim::reset();
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // When the first write fails, the uninstall string message appears. When the second write
    // fails, the log file message appears. So the uninstall string is always written before the
    // log file.
    sim::fail_call("RegSetValueExA", 1, ERROR_ACCESS_DENIED);
    expect_fatal([] { move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 "Failed to set uninstall string");

    sim::reset();
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    sim::fail_call("RegSetValueExA", 2, ERROR_ACCESS_DENIED);
    expect_fatal([] { move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 "Failed to set logfile string");
}

// A deletion of the source entry that failed half way has taken its subkeys
// with it: the copy is then the only whole entry, and undoing the move
// would delete it. The undo finishes the move instead.
TEST_F(relocation, an_undo_after_a_half_done_deletion_keeps_the_whole_copy)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // In the sim, the failed delete has already removed the source's Components subkey but left
    // the key itself, as the two checks below confirm.
    sim::fail_call("SHDeleteKeyA", 1, ERROR_ACCESS_DENIED);
    expect_fatal([] { move_uninstall_entry(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE); },
                 "Failed to delete uninstall entry " + std::string(SHARED_PRODUCT_CODE) + " (5)");
    ASSERT_TRUE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)));
    ASSERT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE) + "\\Components"));

    // Undo sees that the destination holds everything the source lost. It deletes the source's
    // remains and keeps the whole copy under the parking code.
    undo_uninstall_entry_move(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE);
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE) + "\\Components", "Main"),
              "Kestova 2 files");
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "UninstallString"),
              uninstall_string_for(PARKING_PRODUCT_CODE));
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE)));
}

// A copy cut off half way lacks keys of its source: that undo deletes it.
TEST_F(relocation, an_undo_after_a_half_done_copy_deletes_the_copy_and_keeps_the_source)
{
    add_title(SHARED_PRODUCT_CODE, "Kestova 2");
    // The source already names the parking code, and the destination holds only a DisplayName.
    // This is a copy cut off half way.
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString",
                    uninstall_string_for(PARKING_PRODUCT_CODE));
    sim::set_string(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE), "DisplayName", "Kestova 2");
    // Here the copy lacks keys that the source still has. Undo deletes the copy and rewrites the
    // source's uninstall string back to its own code, keeping its Components subkey.
    undo_uninstall_entry_move(SHARED_PRODUCT_CODE, PARKING_PRODUCT_CODE);
    EXPECT_FALSE(sim::key_exists(HKEY_LOCAL_MACHINE, entry_path(PARKING_PRODUCT_CODE)));
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE), "UninstallString"),
              uninstall_string_for(SHARED_PRODUCT_CODE));
    EXPECT_EQ(sim::get_string(HKEY_LOCAL_MACHINE, entry_path(SHARED_PRODUCT_CODE) + "\\Components", "Main"),
              "Kestova 2 files");
}

} // namespace
