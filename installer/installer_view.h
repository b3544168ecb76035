#pragma once
// What the setup program's window shows, as the presenter drives it. A view draws; it decides
// nothing. Controls are named as in the window's layout: the list "pythonenvlist", the buttons
// "btn_ksaz" (install), "btn_qx" (tick all), "btn_qbx" (tick none), "btn_tj" (add a folder),
// "btn_qk" (remove added folders), "btn_retry", "btn_close", the label "label_tip", the texts
// "text_errtip1" and "text_errtip2" and the pages of "tab_main": 0 the list, 1 success, 2 failure.
#include <string>

namespace tavrin::setup {

// One row of the list. Cells use the window kit's html: "{a x}...{/a}" is a link whose content is
// x, "{i file n k}" frame k of an image cut into n frames.
struct RowView {
    int id = 0;         // the row's identity: unique for the presenter's life, never reused
    std::string name;   // "pyenvitem_%d" with the index the row had when it was made
    bool valid = false; // invalid rows are drawn in red
    std::string cells[3];
    std::string toolTip;
};

class IInstallerView {
public:
    virtual ~IInstallerView() = default;

    virtual void ClearRows() = 0;
    virtual void AddRow(const RowView& row) = 0;
    virtual void RemoveRow(int index) = 0;
    virtual void SetCell(int index, int column, const std::string& text) = 0;
    virtual void RedrawList() = 0;
    virtual void StartListTimer(int timerId, int periodMs) = 0;
    virtual void StopListTimers() = 0;
    virtual void ScrollListToEnd() = 0;

    virtual void SetEnabled(const std::string& control, bool enabled) = 0;
    virtual void SetText(const std::string& control, const std::string& text) = 0;
    virtual void SetVisible(const std::string& control, bool visible) = 0;
    // Shows a page of "tab_main"; true when it was not the page shown before.
    virtual bool SelectPage(int page) = 0;

    // The folder the user chose; empty when cancelled.
    virtual std::string BrowseForFolder(const std::string& title) = 0;
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
    virtual void OpenUrl(const std::string& url) = 0;
    virtual void Close() = 0;
};

}  // namespace tavrin::setup
