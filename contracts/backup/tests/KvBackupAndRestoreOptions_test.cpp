// BackupManager.h includes every other contract header, so this also checks
// that they compile together.
#include <KorvanaBackup/BackupManager.h>
#include <KorvanaBackup/KvBackupAndRestoreOptions.h>

#include <gtest/gtest.h>

using korvana::backup::BESettings;
using korvana::backup::KvBackupAndRestoreOptions;

TEST(KvBackupAndRestoreOptions, InitialiserOrderDiffersFromTheFlags)
{
    // Arguments: contacts, calendars, videos, images.
    const KvBackupAndRestoreOptions options(true, false, true, false);
    EXPECT_TRUE(options.contacts());
    EXPECT_TRUE(options.videos());
    EXPECT_FALSE(options.images());
    EXPECT_FALSE(options.calendars());

    const BESettings& settings = options;
    EXPECT_TRUE(settings.contacts());
    EXPECT_TRUE(settings.videos());
    EXPECT_FALSE(settings.images());
    EXPECT_FALSE(settings.calendars());

    // Each position lands in its own flag.
    EXPECT_TRUE(KvBackupAndRestoreOptions(false, true, false, false).calendars());
    EXPECT_TRUE(KvBackupAndRestoreOptions(false, false, false, true).images());
    EXPECT_EQ(KvBackupAndRestoreOptions(false, true, false, false), KvBackupAndRestoreOptions(false, true, false, false));
    EXPECT_NE(KvBackupAndRestoreOptions(false, true, false, false), KvBackupAndRestoreOptions(false, false, true, false));
}
