// The places only administrators may change, checked against what Windows
// does: a folder made with the patch's own rights is found sound, a lock
// file keeps a second opener out and goes with its handle, and the run
// mutex tells a second administrators' copy that it exists.
#include "both.h"

using namespace platform;

namespace
{

constexpr char FOLDER[] = "C:\\kestova-both-private";
constexpr char LOCK[] = "C:\\kestova-both-private\\run.lock";

class private_places_seam_test : public both_backends_test
{
  protected:
    void SetUp() override
    {
        both_backends_test::SetUp();
        RemoveDirectoryA(FOLDER);
    }
    void TearDown() override
    {
        RemoveDirectoryA(FOLDER);
        both_backends_test::TearDown();
    }
};

TEST_F(private_places_seam_test, a_private_folder_is_made_once_and_then_found_sound)
{
    EXPECT_EQ(check_private_folder(FOLDER), PRIVATE_FOLDER_MISSING);
    ASSERT_TRUE(create_private_folder(FOLDER));
    EXPECT_EQ(check_private_folder(FOLDER), PRIVATE_FOLDER_SOUND);
    EXPECT_FALSE(create_private_folder(FOLDER));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(private_places_seam_test, a_lock_file_keeps_a_second_opener_out_and_goes_with_its_handle)
{
    ASSERT_TRUE(create_private_folder(FOLDER));
    HANDLE first = lock_file_exclusively(LOCK);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = lock_file_exclusively(LOCK);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(GetFileAttributesA(LOCK), INVALID_FILE_ATTRIBUTES);

    HANDLE again = lock_file_exclusively(LOCK);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(private_places_seam_test, the_run_mutex_tells_a_second_copy_it_exists_and_goes_with_its_handles)
{
    const char name[] = "Kestova-Tests-Admin-Mutex";
    HANDLE first = create_admin_mutex(name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = create_admin_mutex(name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(first));

    HANDLE again = create_admin_mutex(name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(CloseHandle(again));
}

} // namespace
