#pragma once
// The text front end's view: the window's list and pages drawn as lines of text, its buttons and
// links as commands. A command on a disabled button is refused, as a greyed button would be.
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "installer/installer_view.h"

namespace tavrin::setup {

class IProcessRunner;

class ConsoleView final : public IInstallerView {
public:
    // `desktop`: a graphical session is there, so the manual link is also opened with xdg-open.
    ConsoleView(std::ostream& out, IProcessRunner& runner, bool desktop);

    // The folder that the next "add a folder" gets; with none queued, the user is asked on
    // `prompt` (an interactive session), or the add is cancelled.
    void QueueFolder(const std::string& folder) { folders_.push_back(folder); }
    void SetPrompt(std::istream* prompt) { prompt_ = prompt; }

    // The current page, its rows (each followed by its note, when given) and the commands that
    // work now.
    void Render(const std::vector<std::string>& rowNotes = {});

    bool IsEnabled(const std::string& control) const;
    int Page() const { return page_; }
    bool Closed() const { return closed_; }
    const std::vector<RowView>& Rows() const { return rows_; }

    void ClearRows() override { rows_.clear(); }
    void AddRow(const RowView& row) override { rows_.push_back(row); }
    void RemoveRow(int index) override;
    void SetCell(int index, int column, const std::string& text) override;
    void RedrawList() override {}
    void StartListTimer(int, int) override {}
    void StopListTimers() override {}
    void ScrollListToEnd() override {}
    void SetEnabled(const std::string& control, bool enabled) override { enabled_[control] = enabled; }
    void SetText(const std::string& control, const std::string& text) override { texts_[control] = text; }
    void SetVisible(const std::string& control, bool visible) override { visible_[control] = visible; }
    bool SelectPage(int page) override;
    std::string BrowseForFolder(const std::string& title) override;
    void ShowMessage(const std::string& text, const std::string& caption) override;
    void OpenUrl(const std::string& url) override;
    void Close() override { closed_ = true; }

    // Prints UTF-8 text in the terminal's code page.
    void Print(const std::string& text);

private:
    std::ostream& out_;
    IProcessRunner& runner_;
    bool desktop_;
    std::istream* prompt_ = nullptr;
    std::deque<std::string> folders_;
    std::vector<RowView> rows_;
    std::map<std::string, bool> enabled_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, bool> visible_;
    int page_ = 0;
    bool closed_ = false;
};

}  // namespace tavrin::setup
