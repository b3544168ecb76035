// The window logic over a fake view: rows and cells, the tick, install and tip rules, adding and
// removing folders, rows found by identity, the pages and retry.
#include "installer/main_presenter.h"

#include <gtest/gtest.h>

#include "installer/setup_log.h"
#include "installer_fakes.h"

namespace tavrin::setup {
namespace {

using test::FakeFileSys;
using test::FakeRegistry;
using test::FakeView;
using test::TempFolder;

// Holds the fakes and the presenter built over them. Two registry rows are there from the start,
// index 0 valid and index 1 invalid, so the first folder a test adds lands at index 2. Members are
// destroyed in reverse order, so the jobs and the presenter go before the view, files and registry
// that the presenter was given.
class PresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log folder outlives a single test, so it is set here and cleared in TearDown;
        // otherwise a later test could write into this one's temporary folder.
        InitSetupLog().SetFolder(logFolder_.path() + "/");
        registry_.AddVersion("4.1.3", "/R/R-4.1.3");
        registry_.AddVersion("4.2.2", "/R/R-4.2.2");  // no Rscript: invalid
        files_.executables.insert("/R/R-4.1.3/bin/Rscript");
        files_.AddRHome("/home/u/R-4.3.1", "4.3.1");
        files_.AddRHome("/home/u/R-4.4.0", "4.4.0");
        files_.AddRHome("/opt/R/4.3.2/lib/R", "4.3.2");
    }
    void TearDown() override { InitSetupLog().SetFolder(std::string()); }

    // Init fills the rows from the registry, so a test that changes the registry must do so before
    // calling this. The worker callback only stores the job and runs nothing: a test ends an
    // install itself through OnInstallDone, and workerStarts = false plays a worker that fails to
    // start.
    MainPresenter& Make(bool workerStarts = true) {
        presenter_ = std::make_unique<MainPresenter>(view_, registry_, files_,
                                                     [this, workerStarts](std::unique_ptr<InstallJob> job) {
                                                         jobs_.push_back(std::move(job));
                                                         return workerStarts;
                                                     });
        presenter_->Init();
        return *presenter_;
    }
    void Click(const std::string& button) { presenter_->HandleNotify(Notification::Click(button)); }
    // Takes the row's present index and sends the name and id the view holds there, as a real
    // click would. An index past the end makes at() throw.
    void Link(int index, const std::string& link) {
        presenter_->HandleNotify(Notification::Link(view_.rows.at(static_cast<size_t>(index)).name,
                                                    view_.rows.at(static_cast<size_t>(index)).id, link));
    }
    // The answer is queued first because the click asks for the folder before it returns. An empty
    // string stands for a cancelled browser.
    void Add(const std::string& folder) {
        view_.folderAnswers.push_back(folder);
        Click("btn_tj");
    }
    // A control the presenter has never switched counts as enabled. Without the count test,
    // operator[] would insert false for it and report it as disabled.
    bool Enabled(const std::string& control) { return view_.enabled.count(control) == 0 || view_.enabled[control]; }

    TempFolder logFolder_;
    FakeRegistry registry_;
    FakeFileSys files_;
    FakeView view_;
    std::unique_ptr<MainPresenter> presenter_;
    std::vector<std::unique_ptr<InstallJob>> jobs_;
};

TEST_F(PresenterTest, RowsShowRecordsWithTheirCells) {
    Make();
    ASSERT_EQ(view_.rows.size(), 2u);
    EXPECT_EQ(view_.rows[0].name, "pyenvitem_0");
    EXPECT_EQ(view_.rows[0].cells[0], kUntickedBox);
    // The registry value has no closing slash; the record adds one, so that "bin/Rscript" can be
    // appended directly.
    EXPECT_EQ(view_.rows[0].cells[1], "/R/R-4.1.3/");
    EXPECT_EQ(view_.rows[0].toolTip, "/R/R-4.1.3/");
    EXPECT_EQ(view_.rows[0].cells[2], "");
    EXPECT_TRUE(view_.rows[0].valid);
    EXPECT_EQ(view_.rows[1].cells[0], "");  // invalid: no tick box
    EXPECT_FALSE(view_.rows[1].valid);
    // Row 1 is invalid, which is enough to show the tip; install stays disabled because nothing is
    // ticked yet.
    EXPECT_TRUE(view_.visible["label_tip"]);
    EXPECT_FALSE(Enabled("btn_ksaz"));
}

TEST_F(PresenterTest, NoRegisteredRGivesAnEmptyList) {
    registry_.rootExists = false;
    Make();
    EXPECT_TRUE(view_.rows.empty());
    EXPECT_FALSE(view_.visible["label_tip"]);
    EXPECT_FALSE(Enabled("btn_ksaz"));
}

TEST_F(PresenterTest, TickRulesFollowTheValidRows) {
    Make();
    Link(0, "clickcheck");
    EXPECT_TRUE(presenter_->Records()[0].Ticked);
    EXPECT_EQ(view_.rows[0].cells[0], kTickedBox);
    EXPECT_TRUE(Enabled("btn_ksaz"));
    Link(0, "clickcheck");
    EXPECT_EQ(view_.rows[0].cells[0], kUntickedBox);
    EXPECT_FALSE(Enabled("btn_ksaz"));

    Link(1, "clickcheck");  // invalid row: nothing to tick
    EXPECT_FALSE(presenter_->Records()[1].Ticked);
    EXPECT_EQ(view_.rows[1].cells[0], "");

    // Ticks the valid rows only: row 0 changes, row 1 keeps its empty cell and its false flag.
    Click("btn_qx");
    EXPECT_TRUE(presenter_->Records()[0].Ticked);
    EXPECT_FALSE(presenter_->Records()[1].Ticked);
    EXPECT_TRUE(Enabled("btn_ksaz"));
    Click("btn_qbx");
    EXPECT_FALSE(presenter_->Records()[0].Ticked);
    EXPECT_EQ(view_.rows[0].cells[0], kUntickedBox);
    EXPECT_FALSE(Enabled("btn_ksaz"));
}

TEST_F(PresenterTest, AddingFolders) {
    Make();
    Add("/home/u/R-4.3.1");
    ASSERT_EQ(view_.rows.size(), 3u);
    EXPECT_EQ(view_.rows[2].name, "pyenvitem_2");
    EXPECT_EQ(view_.rows[2].cells[2], kDeleteLink);
    // Adding a row does not scroll at once but starts a timer. The timer's notification then stops
    // it and scrolls once, so the count is 1 after a single add.
    EXPECT_EQ(view_.timers, std::vector<int>{kScrollTimerId});
    presenter_->HandleNotify(Notification{"timer", "pythonenvlist", -1, {}, 0});
    EXPECT_TRUE(view_.timers.empty());
    EXPECT_EQ(view_.scrolls, 1);

    Add("/opt/R/4.3.2/lib/R");  // not named R-x.y.z: its base package gives the version
    // The version's digits are joined, so 4.3.2 becomes 432.
    EXPECT_EQ(presenter_->Records().back().Version, 432);
    EXPECT_TRUE(presenter_->Records().back().Valid);

    Add("/tools/MyR");          // no version: refused
    Add("/R/R-3.4.4");          // too old
    EXPECT_EQ(view_.messages, (std::vector<std::string>{kTooOldText, kTooOldText}));
    Add("");                    // browser cancelled
    // Two registry rows and two accepted folders make four; the refused and cancelled ones add
    // nothing.
    EXPECT_EQ(view_.rows.size(), 4u);

    Add("/R/R-4.5.0");          // no Rscript: listed in red
    EXPECT_FALSE(view_.rows.back().valid);
    EXPECT_EQ(view_.rows.back().cells[0], "");
}

TEST_F(PresenterTest, DeletingFindsRowsByIdentity) {
    Make();
    Add("/home/u/R-4.3.1");
    Add("/home/u/R-4.4.0");
    Add("/opt/R/4.3.2/lib/R");
    // Indexes 2, 3 and 4 are the added rows. Removing 3 moves the last one from index 4 to 3
    // without renaming it.
    Link(3, "delete");  // the middle added row
    ASSERT_EQ(view_.rows.size(), 4u);
    EXPECT_EQ(presenter_->Records()[3].Path, "/opt/R/4.3.2/lib/R/");
    // The last row keeps its name "pyenvitem_4" and still answers its links.
    EXPECT_EQ(view_.rows[3].name, "pyenvitem_4");
    Link(3, "clickcheck");
    EXPECT_TRUE(presenter_->Records()[3].Ticked);
    // A new row gets the name of its index, which the last row already has: identity tells them apart.
    Add("/home/u/R-4.4.0");
    EXPECT_EQ(view_.rows[4].name, "pyenvitem_4");
    // Rows 3 and 4 now share a name. Matched by name alone, this click could reach row 3 and
    // untick it, so both records must be ticked afterwards.
    Link(4, "clickcheck");
    EXPECT_TRUE(presenter_->Records()[4].Ticked);
    EXPECT_TRUE(presenter_->Records()[3].Ticked);
    // A stale identity finds nothing.
    presenter_->HandleNotify(Notification::Link("pyenvitem_3", 9999, "delete"));
    EXPECT_EQ(view_.rows.size(), 5u);
}

TEST_F(PresenterTest, ClearRemovesOnlyTrailingAddedRows) {
    Make();
    Add("/home/u/R-4.3.1");
    Add("/R/R-4.5.0");  // invalid
    EXPECT_TRUE(view_.visible["label_tip"]);
    // Row 2 becomes the only ticked row, so clearing the added rows must also disable install
    // again.
    Link(2, "clickcheck");
    EXPECT_TRUE(Enabled("btn_ksaz"));
    Click("btn_qk");
    ASSERT_EQ(presenter_->Records().size(), 2u);
    EXPECT_EQ(view_.rows.size(), 2u);
    EXPECT_FALSE(Enabled("btn_ksaz"));  // the ticked row went
    EXPECT_TRUE(view_.visible["label_tip"]);  // the registry's invalid row stays
}

TEST_F(PresenterTest, InstallHandsOverValidTickedCopiesThenShowsTheResult) {
    Make();
    Add("/home/u/R-4.3.1");
    // The invalid row 1 lies between the two ticked rows, so job indexes differ from list indexes:
    // the job's record 1 is row 2.
    Link(0, "clickcheck");
    Link(2, "clickcheck");
    Click("btn_ksaz");
    EXPECT_EQ(view_.texts["btn_ksaz"], kInstallingText);
    for (const char* button : {"btn_ksaz", "btn_qx", "btn_qbx", "btn_tj", "btn_qk"}) EXPECT_FALSE(Enabled(button));
    ASSERT_EQ(jobs_.size(), 1u);
    ASSERT_EQ(jobs_[0]->Records.size(), 2u);
    EXPECT_EQ(jobs_[0]->Records[0].Path, "/R/R-4.1.3/");
    EXPECT_EQ(jobs_[0]->Records[1].Path, "/home/u/R-4.3.1/");
    // Starting the worker does not change the page; only its result does.
    EXPECT_EQ(view_.page, 0);

    // Links still work while installing; they change the list, not the job.
    Link(2, "delete");
    EXPECT_EQ(jobs_[0]->Records.size(), 2u);

    // The argument works the other way round from a process exit code: 0 leads to the failure page
    // 2, 1 to page 1.
    presenter_->OnInstallDone(0);
    EXPECT_EQ(view_.page, 2);
    Click("btn_retry");
    EXPECT_EQ(view_.page, 0);
    EXPECT_EQ(view_.texts["btn_ksaz"], kInstallText);
    // Row 2 was deleted during the install, but row 0 is still ticked, so install comes back
    // enabled and can be clicked again without a new tick.
    for (const char* button : {"btn_ksaz", "btn_qx", "btn_qbx", "btn_tj", "btn_qk"}) EXPECT_TRUE(Enabled(button));
    EXPECT_TRUE(presenter_->Records()[0].Ticked);  // ticks kept

    Click("btn_ksaz");
    presenter_->OnInstallDone(1);
    EXPECT_EQ(view_.page, 1);
}

TEST_F(PresenterTest, WorkerThatCannotStartLeadsToTheFailurePage) {
    Make(false);
    Click("btn_qx");
    // The test never calls OnInstallDone here: the callback's false alone must lead to page 2, or
    // the window would stay locked with no worker to report back.
    Click("btn_ksaz");
    EXPECT_EQ(view_.page, 2);
    // The search starts at "]:", behind the time stamp, which changes from run to run.
    EXPECT_NE(test::ReadAll(logFolder_.path() + "/TavrinAPIRSetUp.txt").find("]:start install thread fail\r\n"),
              std::string::npos);
}

TEST_F(PresenterTest, ManualLinkAndClose) {
    Make();
    // Set after Make and removed before the check, so the site must be read while the link is
    // handled. The environment belongs to the whole process, hence the unsetenv for later tests.
    setenv("TAVRIN_DOC_SITE", "https://help.example", 1);
    // This link belongs to a text control and not to a row, so it carries the id -1.
    presenter_->HandleNotify(Notification::Link("text_errtip2", -1, "manual"));
    unsetenv("TAVRIN_DOC_SITE");
    EXPECT_EQ(view_.openedUrls,
              std::vector<std::string>{"https://help.example/Manual/R?from=web&loc=%E6%8E%A5%E5%8F%A3%E9%85%8D%E7%BD%AE"
                                       "&ploc=%E6%8E%A5%E5%8F%A3%E9%85%8D%E7%BD%AE"});
    EXPECT_FALSE(view_.closed);
    Click("btn_close");
    EXPECT_TRUE(view_.closed);
}

}  // namespace
}  // namespace tavrin::setup
