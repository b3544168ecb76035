#pragma once
// The setup program's window logic: the list of R installations, its tick boxes and buttons, the
// three pages and the start of the installation. It runs on the thread of its view only; the
// install worker's result comes back through OnInstallDone on that thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/install_record.h"
#include "installer/install_worker.h"
#include "installer/installer_view.h"

namespace tavrin::setup {

class IFileSys;
class IRegistry;

// A notification from the view: its type ("click", "link", "timer", "tabselect", ...), the name of
// the control that sent it, and for a row's link the row's identity and the link's content.
struct Notification {
    std::string type;
    std::string sender;
    int rowId = -1;
    std::string link;
    int page = 0;  // "tabselect": the page now shown

    static Notification Click(const std::string& sender) { return Notification{"click", sender, -1, {}, 0}; }
    static Notification Link(const std::string& sender, int rowId, const std::string& link) {
        return Notification{"link", sender, rowId, link, 0};
    }
};

constexpr char kTickedBox[] = "{a clickcheck}{i checkbox.png 2 1}{/a}";
constexpr char kUntickedBox[] = "{a clickcheck}{i checkbox.png 2 0}{/a}";
constexpr char kDeleteLink[] = "{a delete}{i delete.png 1 0}{/a}";
constexpr char kInstallText[] = "开始安装";
constexpr char kInstallingText[] = "安装中...";
constexpr char kBrowseTitle[] = "请选择R程序所在的文件夹";
constexpr char kTooOldText[] = "不支持小于R3.5的版本";
constexpr char kTooOldCaption[] = "提示";
constexpr int kScrollTimerId = 999;
constexpr int kScrollTimerPeriodMs = 100;

class MainPresenter {
public:
    // Starts the worker on a job; false when it could not be started.
    using StartWorker = std::function<bool(std::unique_ptr<InstallJob>)>;

    MainPresenter(IInstallerView& view, IRegistry& registry, IFileSys& files, StartWorker startWorker);

    // After the view's controls exist: the install button off, the registry's R installations in.
    void Init();
    void HandleNotify(const Notification& notification);
    // The worker's result: page 1 when anything was installed, else page 2.
    void OnInstallDone(int installed);

    const std::vector<InstallRecord>& Records() const { return records_; }
    // The identity of the row at `index` (rows are found by identity, not by name).
    int RowIdAt(int index) const { return rowIds_.at(static_cast<size_t>(index)); }

    // The product manual: the documentation site (TAVRIN_DOC_SITE) + "Manual/R" and its query.
    static std::string ManualUrl();

private:
    void FillInstallList();
    void AppendRow(int index);
    void ClickCheck(int index);
    void DeleteRow(int index);
    void TickAllValid(bool ticked);
    void RemoveAddedFolders();
    void AddFolder();
    void OnStartInstall();
    void SelectPage(int page);
    void SetCommandsEnabled(bool enabled);
    void ApplyInstallRule();
    void ApplyTipRule();
    bool AnyTicked() const;
    bool AnyInvalid() const;
    int IndexOfRow(int rowId) const;

    IInstallerView& view_;
    IRegistry& registry_;
    IFileSys& files_;
    StartWorker startWorker_;
    std::vector<InstallRecord> records_;  // row i shows record i
    std::vector<int> rowIds_;
    int nextRowId_ = 1;
};

}  // namespace tavrin::setup
