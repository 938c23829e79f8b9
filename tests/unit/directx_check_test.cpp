/*
 * Tests check_directx_prerequisite, which decides whether a title may proceed or the user is asked
 * to install DirectX, on the sim layer. One parameterized test reads check_case rows, each setting
 * the title flags, OS version, installed DirectX and one queued answer. It then compares the
 * return value, the single question box and the single started setup. Two fixed tests cover a
 * drive root with no backslash and is_windows_xp. The decisions namespace sweeps every combination
 * of provider answer, system files, title, OS and answer, comparing the check with a decision
 * built from query_directx_version alone.
 */
#include "main/main.h"
#include "sim/sim.h"

#include "directx_version/directx_version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace platform;

namespace
{

// Each expected question is compared whole with the box text. Which one appears depends only on
// which title flag is set.
constexpr char KS2_QUESTION[] = "Kestova 2 requires DirectX81b\n\nDo you want to install DirectX9 now?";
constexpr char KS3_QUESTION[] = "Kestova 3 requires DirectX9\n\nDo you want to install DirectX9 now?";
// NT and WIN9X are the platform ids passed to sim::set_os_version. A ks2 row picks the XP setup
// only when the id is NT.
constexpr DWORD NT = VER_PLATFORM_WIN32_NT;
constexpr DWORD WIN9X = VER_PLATFORM_WIN32_WINDOWS;

// The setups that come with the patch, by full path beside it.
constexpr char OWN_XP_SETUP[] = "c:\\patch\\directx81\\dxsetup.exe";
// Both setups lie beside module_path, which SetUp sets to c:\patch\kestova-patch.exe, so they
// share its folder.
constexpr char OWN_OTHER_SETUP[] = "c:\\patch\\directx81b\\dxsetup.exe";

// A setup starts in its own folder; the disc's in the drive's root.
std::string working_folder_of(const std::string& setup)
{
    // This is a case-sensitive prefix test: only paths starting exactly with "D:\" count as the
    // disc's. Such a setup is expected to run in the root even though it lives in a subfolder.
    if (setup.rfind("D:\\", 0) == 0) {
        return "D:\\";
    }
    // Otherwise the result is everything before the last backslash. For example,
    // c:\patch\directx81\dxsetup.exe gives c:\patch\directx81, with no trailing backslash.
    return setup.substr(0, setup.rfind('\\'));
}

struct os_version {
    DWORD major, minor, platform_id;
};

// One row holds the machine and answer fed in, plus the three things observed afterwards.
struct check_case {
    const char* name;
    int title; // 2, 3, or 0 for neither flag set
    os_version os;
    DWORD dx_major, dx_minor; // 0.0: no provider and no files
    const char* dx_letter;
    // The single answer queued for the question box. Rows that expect no question never consume
    // it.
    int answer;
    int expected_result;
    const char* expected_question; // nullptr: no question
    const char* expected_start;    // nullptr: nothing started
};

class directx_check_test : public ::testing::Test
{
  protected:
    // No DirectX setup exists: starts are refused (2), which the check never
    // looks at.
    void SetUp() override
    {
        // The sim is cleared before the process globals, so each test starts with no drives,
        // files, DirectX or queued answers.
        sim::reset();
        reset_process_state();
        // The check looks for its own DirectX 8.1 setups in the folder of this path.
        std::snprintf(module_path, sizeof module_path, "c:\\patch\\kestova-patch.exe");
    }
    // A major of 0 switches the provider off as well, and no system files are added, so the check
    // measures nothing.
    static void set_installed_directx(DWORD major, DWORD minor, const char* letter)
    {
        sim::set_dxdiag_available(major != 0);
        sim::set_dxdiag_version(major, minor, letter);
    }
};

class directx_check_case_test : public directx_check_test, public ::testing::WithParamInterface<check_case>
{
};

TEST_P(directx_check_case_test, asks_and_starts_the_matching_setup)
{
    const check_case& c = GetParam();
    // Title 0 leaves both flags 0, the case in which the check passes without looking at DirectX.
    installing_ks2 = c.title == 2;
    installing_ks3 = c.title == 3;
    sim::set_os_version(c.os.major, c.os.minor, c.os.platform_id);
    set_installed_directx(c.dx_major, c.dx_minor, c.dx_letter);
    // Exactly one answer is queued. Rows expecting no question leave it unused.
    sim::queue_answers({c.answer});

    // The disc root is "D:\", so a ks3 setup is expected at D:\directx9\dxsetup.exe.
    EXPECT_EQ(c.expected_result, check_directx_prerequisite("D:\\"));

    const auto& boxes = sim::message_boxes();
    // ASSERT rather than EXPECT, because boxes[0] is read below only when a box is expected.
    ASSERT_EQ(c.expected_question ? 1u : 0u, boxes.size());
    if (c.expected_question) {
        EXPECT_EQ(nullptr, boxes[0].owner);
        EXPECT_EQ(c.expected_question, boxes[0].text);
        EXPECT_EQ("Kestova Patch", boxes[0].caption);
        EXPECT_EQ(0x24u, boxes[0].style);
    }
    const auto& started = sim::started_programs();
    // ASSERT again guards the started[0] reads below.
    ASSERT_EQ(c.expected_start ? 1u : 0u, started.size());
    if (c.expected_start) {
        EXPECT_EQ(c.expected_start, started[0].file);
        EXPECT_EQ("", started[0].parameters);
        // The working folder is derived from the expected path. A disc setup runs in D:\, and an
        // own setup runs in its own folder.
        EXPECT_EQ(working_folder_of(c.expected_start), started[0].directory);
        EXPECT_EQ("", started[0].verb);
        EXPECT_EQ(SW_SHOW, started[0].show);
    }
}

// Windows XP as the check identifies it: NT 5.1.
constexpr os_version XP{5, 1, NT};

// Result 1 never comes with a question or a start, and every too-old row returns 0 even after Yes
// starts a setup. For ks2, only NT 5.1 gets directx81; NT 5.0, 5.2, 6.1 and a 9x platform
// reporting 5.1 all get directx81b. The lambda turns each row's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    cases, directx_check_case_test,
    ::testing::Values(
        check_case{"ks3_9_0_passes", 3, XP, 9, 0, " ", IDYES, 1, nullptr, nullptr},
        check_case{"ks3_9_0c_passes", 3, XP, 9, 0, "c", IDYES, 1, nullptr, nullptr},
        check_case{"ks2_9_0_passes", 2, XP, 9, 0, " ", IDYES, 1, nullptr, nullptr},
        check_case{"neither_title_passes", 0, XP, 0, 0, " ", IDYES, 1, nullptr, nullptr},
        check_case{"ks3_no", 3, XP, 8, 1, "b", IDNO, 0, KS3_QUESTION, nullptr},
        check_case{"ks3_yes", 3, XP, 8, 1, "b", IDYES, 0, KS3_QUESTION, "D:\\directx9\\dxsetup.exe"},
        check_case{"ks3_nothing_measured", 3, XP, 0, 0, " ", IDNO, 0, KS3_QUESTION, nullptr},
        check_case{"ks2_no", 2, XP, 8, 1, "b", IDNO, 0, KS2_QUESTION, nullptr},
        check_case{"ks2_yes_xp", 2, XP, 8, 1, "b", IDYES, 0, KS2_QUESTION, OWN_XP_SETUP},
        check_case{"ks2_yes_nt50", 2, {5, 0, NT}, 8, 1, "b", IDYES, 0, KS2_QUESTION, OWN_OTHER_SETUP},
        check_case{"ks2_yes_nt52", 2, {5, 2, NT}, 8, 1, "b", IDYES, 0, KS2_QUESTION, OWN_OTHER_SETUP},
        check_case{"ks2_yes_nt61", 2, {6, 1, NT}, 8, 1, "b", IDYES, 0, KS2_QUESTION, OWN_OTHER_SETUP},
        check_case{"ks2_yes_9x_5_1", 2, {5, 1, WIN9X}, 8, 1, "b", IDYES, 0, KS2_QUESTION, OWN_OTHER_SETUP},
        check_case{"ks2_nothing_measured", 2, XP, 0, 0, " ", IDNO, 0, KS2_QUESTION, nullptr}),
    [](const ::testing::TestParamInfo<check_case>& info) { return std::string(info.param.name); });

TEST_F(directx_check_test, a_drive_root_without_backslash_gets_one)
{
    // Neither DirectX nor an OS version is set after SetUp, so nothing is measured and the
    // question comes. Yes then starts the disc's setup.
    installing_ks3 = 1;
    sim::queue_answers({IDYES});
    // "E:" has no trailing backslash, yet the expected path has one before directx9. The result
    // stays 0 after the start.
    EXPECT_EQ(0, check_directx_prerequisite("E:"));
    EXPECT_EQ(1u, sim::message_boxes().size());
    ASSERT_EQ(1u, sim::started_programs().size());
    EXPECT_EQ("E:\\directx9\\dxsetup.exe", sim::started_programs()[0].file);
}

TEST_F(directx_check_test, windows_xp_only_for_nt_5_1_and_a_working_call)
{
    sim::set_os_version(5, 1, NT);
    EXPECT_EQ(1, is_windows_xp());
    // The fourth argument false makes the version call fail. is_windows_xp then reports 0 even
    // though the numbers read NT 5.1.
    sim::set_os_version(5, 1, NT, false);
    EXPECT_EQ(0, is_windows_xp());
}

} // namespace

// ---------------------------------------------------------------------------
// The check reads the system files' versions first and starts the slow
// diagnostics provider only when they do not show 9.0. Its decisions are
// compared here with the decision of the full measurement (the provider
// first, the files only when it fails) over every combination of provider
// answer, system files, title, operating system and user's answer.

namespace decisions
{

// Predicts the full query for each provider answer: fails hands the decision to the files, while
// the other two kinds decide alone.
enum class provider_kind {
    fails,      // no version from the provider: the files decide in the full query
    below_9,    // a version whose packed value is below 9.0
    at_least_9, // 9.0 or later
};

struct provider_case {
    const char* name;
    provider_kind kind;
    // set_up configures the sim provider. It runs after sim::reset in each combination.
    std::function<void()> set_up;
};

std::function<void()> provider_version(DWORD major, DWORD minor, const char* letter)
{
    // Captures by value, so the closure can run after the call returns. letter is a string literal
    // in every use here.
    return [=] {
        sim::set_dxdiag_available(true);
        sim::set_dxdiag_version(major, minor, letter);
    };
}

const std::vector<provider_case>& provider_cases()
{
    static const std::vector<provider_case> cases = {
        {"absent", provider_kind::fails, [] { sim::set_dxdiag_available(false); }},
        {"initialize_fails", provider_kind::fails,
         [] {
             // Each failing case first installs a valid 9.0c provider and then breaks one step, so
             // only that step causes the failure.
             provider_version(9, 0, "c")();
             sim::set_dxdiag_open_result(E_FAIL);
         }},
        {"no_letter_property", provider_kind::fails,
         [] {
             provider_version(9, 0, "c")();
             // Removing the letter property alone is enough for the case to count as a failed
             // provider read.
             sim::remove_dxdiag_property("szDirectXVersionLetter");
         }},
        {"major_of_wrong_type", provider_kind::fails,
         [] {
             provider_version(9, 0, "c")();
             DXDIAG_PROPERTY signed_major{};
             // The major is stored as VT_I4 with value 9. The case's kind says the query treats
             // this as a failure rather than reading 9.
             signed_major.vt = VT_I4;
             signed_major.lVal = 9;
             sim::set_dxdiag_property("dwDirectXVersionMajor", signed_major);
         }},
        {"5_0", provider_kind::below_9, provider_version(5, 0, " ")},
        {"7_0a", provider_kind::below_9, provider_version(7, 0, "a")},
        {"8_1b", provider_kind::below_9, provider_version(8, 1, "b")},
        {"8_255z", provider_kind::below_9, provider_version(8, 255, "z")},
        // The packing adds the parts unmasked: a major of 65536 wraps to 0,
        // a minor of 0xFFFFFFFF takes 9 down to 8.255.
        {"major_65536", provider_kind::below_9, provider_version(65536, 0, " ")},
        {"9_minus_1", provider_kind::below_9, provider_version(9, 0xFFFFFFFFu, " ")},
        {"9_0", provider_kind::at_least_9, provider_version(9, 0, " ")},
        {"9_0c", provider_kind::at_least_9, provider_version(9, 0, "c")},
        {"9_0C", provider_kind::at_least_9, provider_version(9, 0, "C")},
        {"10_1", provider_kind::at_least_9, provider_version(10, 1, " ")},
        {"12_0", provider_kind::at_least_9, provider_version(12, 0, " ")},
    };
    // A function-local static built once and shared by all combinations. The lambdas hold nothing
    // beyond their captured values.
    return cases;
}

struct files_case {
    const char* name;
    // shows_9 is what the file table alone should conclude, independent of the provider.
    bool shows_9; // the file table finds 9.0
    std::function<void()> set_up;
};

std::function<void()> system_file(const char* name, WORD a, WORD b, WORD c, WORD d)
{
    // Every file goes under C:\Windows\system32, which is where the d3d9 row expects the check to
    // find it.
    return [=] { sim::set_file_version(std::string("C:\\Windows\\system32\\") + name, a, b, c, d); };
}

std::function<void()> all_of(std::vector<std::function<void()>> steps)
{
    // Steps run in list order, and the vector is copied into the closure.
    return [=] {
        for (const auto& step : steps) {
            step();
        }
    };
}

// One case per row of the file table (its file at the row's threshold, or
// just below it), and machines that mix them.
const std::vector<files_case>& files_cases()
{
    static const std::vector<files_case> cases = {
        {"none", false, [] {}},
        {"ddraw_1_0", false, system_file("ddraw.dll", 4, 2, 0, 95)},
        {"ddraw_below_1_0", false, system_file("ddraw.dll", 4, 2, 0, 94)},
        {"ddraw_2_0", false, system_file("ddraw.dll", 4, 3, 0, 1096)},
        {"ddraw_3_0", false, system_file("ddraw.dll", 4, 4, 0, 68)},
        {"d3drg8x_3_0a", false, system_file("d3drg8x.dll", 4, 4, 0, 70)},
        {"ddraw_5_0", false, system_file("ddraw.dll", 4, 5, 0, 155)},
        {"ddraw_6_0", false, system_file("ddraw.dll", 4, 6, 0, 318)},
        {"ddraw_6_1", false, system_file("ddraw.dll", 4, 6, 0, 436)},
        {"dplayx_6_1a", false, system_file("dplayx.dll", 4, 6, 3, 518)},
        {"ddraw_7_0", false, system_file("ddraw.dll", 4, 7, 0, 700)},
        {"dinput_7_0a", false, system_file("dinput.dll", 4, 7, 0, 716)},
        {"ddraw_8_0", false, system_file("ddraw.dll", 4, 8, 0, 400)},
        {"ddraw_8_0_first_part_5", false, system_file("ddraw.dll", 5, 1, 2258, 400)},
        {"d3d8_8_1", false, system_file("d3d8.dll", 4, 8, 1, 881)},
        {"d3d8_8_1a_first_part_5", false, system_file("d3d8.dll", 5, 1, 2600, 901)},
        {"mpg2splt_8_1b", false, system_file("mpg2splt.ax", 6, 3, 1, 885)},
        {"dpnet_8_2", false, system_file("dpnet.dll", 4, 9, 0, 134)},
        {"dpnet_8_2_first_part_5", false, system_file("dpnet.dll", 5, 2, 3677, 134)},
        {"d3d9_without_version", false,
         all_of({system_file("ddraw.dll", 4, 8, 0, 400),
                 [] {
                     // The file holds only the bytes MZ: it exists but carries no version for the
                     // table to read.
                     sim::add_file("C:\\Windows\\system32\\d3d9.dll", {'M', 'Z'});
                 }})},
        {"d3d9", true, system_file("d3d9.dll", 5, 3, 1, 904)},
        {"d3d9_version_0", true, system_file("d3d9.dll", 0, 0, 0, 0)},
        {"full_directx_9", true,
         all_of({system_file("ddraw.dll", 5, 3, 2600, 5512), system_file("d3d8.dll", 5, 3, 2600, 5512),
                 system_file("dpnet.dll", 5, 3, 2600, 5512), system_file("mpg2splt.ax", 6, 5, 2600, 5512),
                 system_file("d3d9.dll", 5, 3, 2600, 5512)})},
        {"d3d9_without_system_directory", false,
         all_of({system_file("d3d9.dll", 5, 3, 1, 904), [] { sim::set_system_directory(""); }})},
    };
    // There are 24 rows, 3 of them with shows_9 true. The totals at the end of the sweep depend on
    // both counts.
    return cases;
}

struct outcome {
    // Only box texts and started file paths are kept, so captions and styles are not compared in
    // the sweep.
    int result;
    std::vector<std::string> questions;
    std::vector<std::string> started;
    bool operator==(const outcome& other) const
    {
        return result == other.result && questions == other.questions && started == other.started;
    }
};

// gtest prints this when an EXPECT_EQ on two outcomes fails, listing each entry followed by ';'.
std::ostream& operator<<(std::ostream& out, const outcome& o)
{
    out << "result " << o.result << ", questions [";
    for (const std::string& q : o.questions) {
        out << q << ";";
    }
    out << "], started [";
    for (const std::string& s : o.started) {
        out << s << ";";
    }
    return out << "]";
}

// What the check did before it read the files first: the full measurement
// decides, and the question, the setup and the result follow from it.
outcome decision_of_the_full_query(int title, bool xp, int answer)
{
    // Runs the full measurement on the current sim machine. With the null and 0 arguments, only
    // the packed value is wanted.
    PackedDirectXVersion packed = 0;
    query_directx_version(&packed, nullptr, 0);
    // 9.0 is the threshold 0x00090000. Every below_9 provider value, including the two wrapped
    // ones, lands under it.
    const bool too_old = packed < 0x00090000u;
    outcome expected{1, {}, {}};
    // No title flag means a pass regardless of DirectX. Otherwise only a version below the
    // threshold leads to the question.
    if (title == 0 || !too_old) {
        return expected;
    }
    expected.result = 0;
    expected.questions.push_back(title == 2 ? KS2_QUESTION : KS3_QUESTION);
    if (answer == IDYES) {
        // Title 3 always takes the disc's setup. Title 2 takes the XP setup only on XP, as in the
        // row table.
        expected.started.push_back(title == 3 ? "D:\\directx9\\dxsetup.exe"
                                   : xp       ? OWN_XP_SETUP
                                              : OWN_OTHER_SETUP);
    }
    return expected;
}

outcome decision_of_the_check()
{
    outcome actual{check_directx_prerequisite("D:\\"), {}, {}};
    for (const auto& box : sim::message_boxes()) {
        actual.questions.push_back(box.text);
    }
    for (const auto& program : sim::started_programs()) {
        actual.started.push_back(program.file);
    }
    return actual;
}

} // namespace decisions

TEST_F(directx_check_test, files_first_decides_as_the_full_query_in_every_combination)
{
    using namespace decisions;
    // Three counters, each checked against an exact total after the loops.
    int combinations = 0;
    int provider_skipped = 0;
    int departures = 0;
    for (const provider_case& provider : provider_cases()) {
        for (const files_case& files : files_cases()) {
            for (int title : {0, 2, 3}) {
                for (bool xp : {true, false}) {
                    for (int answer : {IDYES, IDNO}) {
                        SCOPED_TRACE(std::string("provider ") + provider.name + ", files " + files.name +
                                     ", title " + std::to_string(title) + (xp ? ", XP" : ", not XP") +
                                     (answer == IDYES ? ", Yes" : ", No"));
                        ++combinations;
                        // The machine, measured by the full query first.
                        sim::reset();
                        reset_process_state();
                        std::snprintf(module_path, sizeof module_path, "c:\\patch\\kestova-patch.exe");
                        installing_ks2 = title == 2;
                        installing_ks3 = title == 3;
                        // xp selects NT 5.1; otherwise NT 6.1 is the non-XP system used.
                        sim::set_os_version(xp ? 5 : 6, 1, NT);
                        provider.set_up();
                        files.set_up();
                        // Computed before any answer is queued. Its provider calls are included in
                        // the baseline count read next.
                        const outcome old_decision = decision_of_the_full_query(title, xp, answer);
                        // The table's own expectation of the full query.
                        const bool old_too_old = provider.kind == provider_kind::below_9 ||
                                                 (provider.kind == provider_kind::fails && !files.shows_9);
                        // Cross-checks the table's kinds against the real query. For example,
                        // provider absent with files none is too old, so titles 2 and 3 get a
                        // question.
                        EXPECT_EQ(title != 0 && old_too_old, !old_decision.questions.empty());

                        // The baseline is taken after the full query, so the difference below
                        // counts only the check's own provider starts.
                        const int provider_starts = sim::call_count("dxdiag_open_system_info");
                        sim::queue_answers({answer});
                        const outcome new_decision = decision_of_the_check();
                        const bool provider_asked =
                            sim::call_count("dxdiag_open_system_info") > provider_starts;

                        // The check must start the provider exactly when the files do not show
                        // 9.0.
                        EXPECT_EQ(!files.shows_9, provider_asked);
                        // Every combination must end with no open handles and with COM
                        // initialization balanced.
                        EXPECT_EQ(0, sim::open_handle_count());
                        EXPECT_EQ(0, sim::com_initialize_depth());
                        // Three files rows show 9.0, so 15 x 3 x 3 x 2 x 2 = 540 combinations skip
                        // the provider.
                        provider_skipped += provider_asked ? 0 : 1;
                        // The one difference: the files show 9.0 while the
                        // provider reports an older release. The files
                        // decide then, and no question is asked.
                        if (files.shows_9 && provider.kind == provider_kind::below_9) {
                            // The parentheses stop the braced initializer from splitting the macro
                            // arguments.
                            EXPECT_EQ((outcome{1, {}, {}}), new_decision);
                            // Counted only for titles 2 and 3, since with title 0 both decisions
                            // pass anyway. 6 below_9 providers x 3 files x 2 titles x 2 systems x
                            // 2 answers gives 144.
                            departures += title != 0 ? 1 : 0;
                        } else {
                            EXPECT_EQ(old_decision, new_decision);
                        }
                    }
                }
            }
        }
    }
    // 15 provider answers x 24 machines x 3 titles x 2 systems x 2 answers.
    EXPECT_EQ(15 * 24 * 3 * 2 * 2, combinations);
    EXPECT_EQ(15 * 3 * 3 * 2 * 2, provider_skipped);
    EXPECT_EQ(6 * 3 * 2 * 2 * 2, departures);
}
