/*
 * Turns the view's notifications into changes of the record list and shows the result in the view.
 * Init fills the list from the registry, HandleNotify sends clicks and row links to the methods
 * that edit it, and OnStartInstall hands copies of the ticked records to the worker. The worker's
 * count comes back through OnInstallDone, which chooses the result page. records_ and rowIds_ must
 * grow and shrink together, since a position in one is used as an index into the other.
 */
#include "installer/main_presenter.h"

#include <algorithm>
#include <new>

#include "core/settings.h"
#include "core/text_helpers.h"
#include "installer/registry.h"
#include "installer/setup_log.h"

namespace tavrin::setup {
namespace {

constexpr char kListName[] = "pythonenvlist";
constexpr char kRowNamePrefix[] = "pyenvitem_";
// The bound of 9 fits the longest name, "btn_ksaz", with its terminator; a longer name needs a
// larger bound.
constexpr char kCommandButtons[][9] = {"btn_ksaz", "btn_qx", "btn_qbx", "btn_tj", "btn_qk"};
constexpr char kManualPath[] =
    "Manual/R?from=web&loc=%E6%8E%A5%E5%8F%A3%E9%85%8D%E7%BD%AE&ploc=%E6%8E%A5%E5%8F%A3%E9%85%8D%E7%BD%AE";

const char* TickCell(const InstallRecord& record) {
    // An invalid record gets an empty cell, so its row offers no "clickcheck" link.
    if (!record.Valid) return "";
    return record.Ticked ? kTickedBox : kUntickedBox;
}

}  // namespace

// The view, registry and file system are held by reference and must outlive the presenter.
MainPresenter::MainPresenter(IInstallerView& view, IRegistry& registry, IFileSys& files, StartWorker startWorker)
    : view_(view), registry_(registry), files_(files), startWorker_(std::move(startWorker)) {}

void MainPresenter::Init() {
    view_.SetEnabled("btn_ksaz", false);
    ScanRegisteredR(registry_, files_, records_);
    FillInstallList();
}

void MainPresenter::HandleNotify(const Notification& n) {
    if (n.type == "click") {
        if (n.sender == "btn_close") {
            view_.Close();
        } else if (n.sender == "btn_qx") {
            TickAllValid(true);
            // The list may hold no valid record to tick, so the button follows the rule instead of
            // simply being switched on.
            ApplyInstallRule();
        } else if (n.sender == "btn_qbx") {
            TickAllValid(false);
            view_.SetEnabled("btn_ksaz", false);
        } else if (n.sender == "btn_tj") {
            AddFolder();
        } else if (n.sender == "btn_qk") {
            RemoveAddedFolders();
        } else if (n.sender == "btn_ksaz") {
            OnStartInstall();
        } else if (n.sender == "btn_retry") {
            SelectPage(0);
        }
    } else if (n.type == "link") {
        // Only the prefix is tested, because the number after it goes stale: with rows 0, 1, 2 and
        // row 1 deleted, "pyenvitem_2" sits at index 1, and the next folder added gets that same
        // name.
        if (n.sender.compare(0, sizeof kRowNamePrefix - 1, kRowNamePrefix) == 0) {
            const int index = IndexOfRow(n.rowId);
            // An identity that is no longer listed stops here, before -1 could be used as an
            // index.
            if (index < 0) return;
            if (n.link == "clickcheck") {
                ClickCheck(index);
            } else if (n.link == "delete") {
                DeleteRow(index);
            }
        } else if (n.sender == "text_errtip2") {
            view_.OpenUrl(ManualUrl());
        }
    } else if (n.type == "timer") {
        if (n.sender == kListName) {
            // One tick is enough for the scroll that AddFolder asked for, so the timer ends with
            // it.
            view_.StopListTimers();
            view_.ScrollListToEnd();
        }
    } else if (n.type == "tabselect") {
        if (n.sender == "tab_main" && n.page == 0) {
            view_.SetText("btn_ksaz", kInstallText);
            // This switches on the install button too, so ApplyInstallRule has to follow it to
            // switch that button off again when nothing is ticked.
            SetCommandsEnabled(true);
            ApplyInstallRule();
            ApplyTipRule();
        }
    }
}

void MainPresenter::OnInstallDone(int installed) { SelectPage(installed > 0 ? 1 : 2); }

std::string MainPresenter::ManualUrl() {
    std::string site = GetSetting(Setting::DocumentationSite);
    // The slash is added only where it is missing: a site ending in "/docs" gives
    // "/docs/Manual/R?...". An empty site stays empty and the result starts with "Manual/R".
    if (!site.empty() && site.back() != '/') site += '/';
    return site + kManualPath;
}

void MainPresenter::FillInstallList() {
    view_.ClearRows();
    rowIds_.clear();
    for (size_t i = 0; i < records_.size(); ++i) AppendRow(static_cast<int>(i));
    ApplyTipRule();
}

void MainPresenter::AppendRow(int index) {
    const InstallRecord& record = records_[static_cast<size_t>(index)];
    RowView row;
    // Identities count up and are not reset when the list is refilled, so an old row's identity
    // cannot match a new row.
    row.id = nextRowId_++;
    row.name = kRowNamePrefix + std::to_string(index);
    row.valid = record.Valid;
    row.cells[0] = TickCell(record);
    row.cells[1] = record.Path;
    row.cells[2] = record.UserAdded ? kDeleteLink : "";
    row.toolTip = record.Path;
    rowIds_.push_back(row.id);
    view_.AddRow(row);
}

void MainPresenter::ClickCheck(int index) {
    InstallRecord& record = records_[static_cast<size_t>(index)];
    if (record.Valid) {
        record.Ticked = !record.Ticked;
        view_.SetCell(index, 0, TickCell(record));
        view_.RedrawList();
    }
    ApplyInstallRule();
}

// Erases the same position from the records, the identities and the view, so that later rows stay
// aligned. Both rules run because the row may have been the last ticked or the last invalid one.
void MainPresenter::DeleteRow(int index) {
    records_.erase(records_.begin() + index);
    rowIds_.erase(rowIds_.begin() + index);
    view_.RemoveRow(index);
    ApplyInstallRule();
    ApplyTipRule();
}

void MainPresenter::TickAllValid(bool ticked) {
    for (size_t i = 0; i < records_.size(); ++i) {
        if (!records_[i].Valid) continue;
        records_[i].Ticked = ticked;
        view_.SetCell(static_cast<int>(i), 0, TickCell(records_[i]));
    }
    view_.RedrawList();
}

// Pops records from the end up to the first one without UserAdded. This works because the scan
// fills the list first, AddFolder only appends and DeleteRow keeps the order.
void MainPresenter::RemoveAddedFolders() {
    while (!records_.empty() && records_.back().UserAdded) {
        records_.pop_back();
        rowIds_.pop_back();
        // After the pop the size equals the index of the removed row: from 3 records to 2, row 2
        // goes.
        view_.RemoveRow(static_cast<int>(records_.size()));
    }
    ApplyInstallRule();
    ApplyTipRule();
}

void MainPresenter::AddFolder() {
    const std::string folder = view_.BrowseForFolder(kBrowseTitle);
    if (folder.empty()) return;
    InstallRecord record = MakeUserRecord(files_, folder);
    // A version that is too low never enters the list, whereas a record that is new enough but not
    // valid is still added and turns the tip on.
    if (record.Version < kLowestVersion) {
        view_.ShowMessage(kTooOldText, kTooOldCaption);
        return;
    }
    records_.push_back(std::move(record));
    AppendRow(static_cast<int>(records_.size()) - 1);
    view_.StartListTimer(kScrollTimerId, kScrollTimerPeriodMs);
    ApplyTipRule();
    ApplyInstallRule();
}

// Switches the buttons off before the worker starts, so the list cannot be edited through them
// meanwhile. The job owns copies of the records, and each failure ends on page 2.
void MainPresenter::OnStartInstall() {
    view_.SetText("btn_ksaz", kInstallingText);
    SetCommandsEnabled(false);
    std::unique_ptr<InstallJob> job;
    try {
        job = std::make_unique<InstallJob>();
        std::copy_if(records_.begin(), records_.end(), std::back_inserter(job->Records),
                     [](const InstallRecord& record) { return record.Valid && record.Ticked; });
    } catch (const std::bad_alloc&) {
        WriteSetupLog("[Zr_Error][%s]:new vector fail\n", GetTimeStamp().c_str());
        SelectPage(2);
        return;
    }
    // An empty function is tested first, as calling it would throw. The job's ownership passes to
    // the worker here.
    if (!startWorker_ || !startWorker_(std::move(job))) {
        WriteSetupLog("[Zr_Error][%s]:start install thread fail\n", GetTimeStamp().c_str());
        SelectPage(2);
    }
}

// Calls back into HandleNotify, whose "tabselect" branch never selects a page itself, so the
// nesting ends there. Returning to page 0 this way restores the buttons after a retry.
void MainPresenter::SelectPage(int page) {
    // Showing another page makes the kit report "tabselect", as a click would.
    if (view_.SelectPage(page)) HandleNotify(Notification{"tabselect", "tab_main", -1, std::string(), page});
}

void MainPresenter::SetCommandsEnabled(bool enabled) {
    for (const char* button : kCommandButtons) view_.SetEnabled(button, enabled);
}

void MainPresenter::ApplyInstallRule() { view_.SetEnabled("btn_ksaz", AnyTicked()); }

void MainPresenter::ApplyTipRule() { view_.SetVisible("label_tip", AnyInvalid()); }

bool MainPresenter::AnyTicked() const {
    return std::any_of(records_.begin(), records_.end(), [](const InstallRecord& r) { return r.Ticked; });
}

bool MainPresenter::AnyInvalid() const {
    return std::any_of(records_.begin(), records_.end(), [](const InstallRecord& r) { return !r.Valid; });
}

int MainPresenter::IndexOfRow(int rowId) const {
    const auto found = std::find(rowIds_.begin(), rowIds_.end(), rowId);
    return found == rowIds_.end() ? -1 : static_cast<int>(found - rowIds_.begin());
}

}  // namespace tavrin::setup
