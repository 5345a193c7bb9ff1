#include "core/project.h"
#include "platform/clocks.h"
#include "platform/file_lock.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace testing_support;

namespace {

// A second handle on the same data folder stands for another process: the
// marks live in files, so what one sees the other sees.
struct OtherProcess {
    explicit OtherProcess(const std::filesystem::path& data) { app.data_dir = data; }
    app::App app;
};

} // namespace

// A deletion here holds for every handle on the folder until a cloud
// deletion of the id ends; one that ends while a sync holds its turn holds
// until that turn ends, whoever ran it.
TEST(DeletionMarks, HoldUntilTheCloudDeletionAndTheSyncRunningMeanwhileEnd)
{
    TestApp t;
    OtherProcess other(t.data_dir());
    auto p = project::create_project(t.app(), "Doomed").value();
    ASSERT_TRUE(project::delete_project(t.app(), p.id));
    EXPECT_TRUE(project::deletion_pending(other.app, p.id));
    EXPECT_FALSE(project::deletion_pending(other.app, "another-1"));

    // Ended with no sync running: gone at once.
    {
        auto deleting = project::CloudDeletion::start(other.app, p.id).value();
        EXPECT_TRUE(project::deletion_pending(t.app(), p.id));
    }
    EXPECT_FALSE(project::deletion_pending(t.app(), p.id));

    // Ended while another's sync holds its turn: it holds till the turn ends.
    {
        auto turn = project::SyncTurn::take(other.app, clocks::now()).value();
        ASSERT_TRUE(turn.has_value());
        EXPECT_FALSE(project::SyncTurn::take(t.app(), clocks::now()).value().has_value()) << "two turns at once";
        {
            auto deleting = project::CloudDeletion::start(t.app(), p.id).value();
        }
        EXPECT_TRUE(project::deletion_pending(t.app(), p.id));
        EXPECT_TRUE(turn->sending({p.id}).value().marked(p.id));
    }
    EXPECT_FALSE(project::deletion_pending(t.app(), p.id));
    EXPECT_TRUE(project::SyncTurn::take(t.app(), clocks::now()).value().has_value());
}

// A process that dies between deleting here and deleting from the cloud
// leaves its mark. A start that finds another process on the folder keeps
// it (that process may be the one deleting); a start alone sweeps it, after
// which a sync may bring the project back, as after any restart.
TEST(DeletionMarks, AStartAloneSweepsTheMarksOfAProcessThatDied)
{
    TestApp t;
    auto p = project::create_project(t.app(), "Doomed").value();
    ASSERT_TRUE(project::delete_project(t.app(), p.id));
    {
        file_lock::InstanceShare live(t.data_dir() / ".tallox-instance.lock");
        project::sweep_leftovers(t.app());
        EXPECT_TRUE(project::deletion_pending(t.app(), p.id));
    }
    project::sweep_leftovers(t.app());
    EXPECT_FALSE(project::deletion_pending(t.app(), p.id));
    // Nothing of the marks is left in the store.
    EXPECT_TRUE(std::filesystem::is_empty(t.data_dir() / "projects"));
}
