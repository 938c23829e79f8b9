// Whether one registry tree holds everything another holds, the check every
// entry move makes of its destination, on the simulated machine and on the
// real registry.
#include "both.h"
#include "registry/registry.h"
#include "registry_tree.h"

#include <string>

using namespace platform;

namespace
{

class registry_includes : public both_backends_test
{
  protected:
    std::string whole = std::string(SCRATCH_KEY) + "\\Whole";
    std::string part = std::string(SCRATCH_KEY) + "\\Part";
    std::u16string wide_whole = tree::widen(whole);
    std::u16string wide_part = tree::widen(part);

    // A title's entry as its setup writes it, with a value of every kind
    // the titles' entries hold and a subkey.
    void fill(const std::u16string& path)
    {
        ASSERT_TRUE(tree::set(path, u"", REG_SZ, tree::utf16_bytes(u"default")));
        ASSERT_TRUE(tree::set(path, u"DisplayName", REG_SZ, tree::utf16_bytes(u"Kestova 2")));
        ASSERT_TRUE(
            tree::set(path, u"InstallLocation", REG_EXPAND_SZ, tree::utf16_bytes(u"%ProgramFiles%\\K")));
        ASSERT_TRUE(tree::set(path, u"NoModify", REG_DWORD, {1, 0, 0, 0}));
        ASSERT_TRUE(tree::set(path, u"Empty", REG_BINARY, {}));
        ASSERT_TRUE(tree::set(path + u"\\Components", u"Main", REG_SZ, tree::utf16_bytes(u"files")));
    }

    int includes() const { return registry_tree_includes(whole.c_str(), part.c_str()); }
    int included() const { return registry_tree_includes(part.c_str(), whole.c_str()); }
};

TEST_F(registry_includes, an_equal_tree_and_any_part_of_it_are_held_both_ways_or_one_way)
{
    fill(wide_whole);
    fill(wide_part);
    EXPECT_EQ(includes(), 1);
    EXPECT_EQ(included(), 1);

    // A copy cut off half way: fewer values and no subkey yet.
    ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, wide_part.c_str()), 0u);
    ASSERT_TRUE(tree::set(wide_part, u"DisplayName", REG_SZ, tree::utf16_bytes(u"Kestova 2")));
    ASSERT_TRUE(tree::set(wide_part, u"Empty", REG_BINARY, {}));
    EXPECT_EQ(includes(), 1);
    EXPECT_EQ(included(), 0);
}

// What another program wrote is not held: a value the whole lacks, the
// same name with other bytes or another type, a subkey (even an empty one)
// or a value in a subkey.
TEST_F(registry_includes, anything_the_whole_lacks_or_holds_otherwise_is_not_held)
{
    const std::vector<std::pair<const char*, bool (*)(const std::u16string&)>> writes = {
        {"late value",
         [](const std::u16string& p) {
             return tree::set(p, u"DisplayIcon", REG_SZ, tree::utf16_bytes(u"ks3.exe,0"));
         }},
        {"other bytes",
         [](const std::u16string& p) {
             return tree::set(p, u"DisplayName", REG_SZ, tree::utf16_bytes(u"Kestova 3"));
         }},
        {"other type",
         [](const std::u16string& p) {
             return tree::set(p, u"InstallLocation", REG_SZ, tree::utf16_bytes(u"%ProgramFiles%\\K"));
         }},
        {"longer data",
         [](const std::u16string& p) {
             return tree::set(p, u"NoModify", REG_DWORD, {1, 0, 0, 0, 0});
         }},
        {"empty subkey",
         [](const std::u16string& p) {
             HKEY key = tree::create(p + u"\\Kestova3Only");
             return key != nullptr && RegCloseKey(key) == 0;
         }},
        {"value below",
         [](const std::u16string& p) {
             return tree::set(p + u"\\Components", u"Extra", REG_SZ, tree::utf16_bytes(u"x"));
         }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.first);
        reset_test_machine();
        fill(wide_whole);
        fill(wide_part);
        ASSERT_TRUE(write.second(wide_part));
        EXPECT_EQ(includes(), 0);
    }
}

TEST_F(registry_includes, a_missing_whole_is_no_and_a_missing_part_cannot_be_told)
{
    fill(wide_part);
    EXPECT_EQ(includes(), 0);
    EXPECT_EQ(included(), -1);
}

} // namespace
