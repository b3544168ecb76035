/*
 * Holds the rows, control states and current page that a presenter sets, and turns them into lines
 * of text. The setters change members and print nothing, so a change shows up at the next Render,
 * which builds the whole screen as one UTF-8 string. Messages, links and folder prompts are
 * written at once. Either way the text goes through Print, which converts it for the terminal.
 */
#include "installer/console_view.h"

#include <istream>

#include "core/text_helpers.h"
#include "installer/main_presenter.h"
#include "installer/process_runner.h"

namespace tavrin::setup {
namespace {

std::string TickText(const RowView& row) {
    if (row.cells[0] == kTickedBox) return "[x]";
    if (row.cells[0] == kUntickedBox) return "[ ]";
    return "   ";  // an invalid row has no tick box
}

}  // namespace

ConsoleView::ConsoleView(std::ostream& out, IProcessRunner& runner, bool desktop)
    : out_(out), runner_(runner), desktop_(desktop) {}

// A control that SetEnabled never named counts as enabled, so Render offers its command from the
// start.
bool ConsoleView::IsEnabled(const std::string& control) const {
    const auto found = enabled_.find(control);
    return found == enabled_.end() || found->second;
}

// The rows behind the removed one move up, so the numbers that Render prints (index + 1) change
// with them.
void ConsoleView::RemoveRow(int index) {
    if (index >= 0 && static_cast<size_t>(index) < rows_.size()) rows_.erase(rows_.begin() + index);
}

void ConsoleView::SetCell(int index, int column, const std::string& text) {
    if (index >= 0 && static_cast<size_t>(index) < rows_.size() && column >= 0 && column < 3) {
        rows_[static_cast<size_t>(index)].cells[column] = text;
    }
}

// Compared before the assignment; as page_ starts at 0, a first SelectPage(0) returns false.
bool ConsoleView::SelectPage(int page) {
    const bool changed = page != page_;
    page_ = page;
    return changed;
}

// Queued folders are used up in order before anyone is asked. An empty result means cancelled,
// which is also what the end of the input gives.
std::string ConsoleView::BrowseForFolder(const std::string& title) {
    if (!folders_.empty()) {
        std::string folder = folders_.front();
        folders_.pop_front();
        return folder;
    }
    if (prompt_ == nullptr) return std::string();
    Print(title + ": ");
    // The prompt ends without a line break, so it could stay in the buffer while getline waits.
    out_.flush();
    std::string folder;
    std::getline(*prompt_, folder);
    return folder;
}

void ConsoleView::ShowMessage(const std::string& text, const std::string& caption) {
    Print("[" + caption + "] " + text + "\n");
}

void ConsoleView::OpenUrl(const std::string& url) {
    Print("产品手册 (manual): " + url + "\n");
    if (desktop_) runner_.RunQuiet({"xdg-open", url});
}

void ConsoleView::Print(const std::string& text) {
    std::string shown;
    Utf8ToAnsi(text.c_str(), shown);
    out_ << shown;
}

void ConsoleView::Render(const std::vector<std::string>& rowNotes) {
    // A text set through SetText replaces the fallback, even when it is empty.
    const auto text = [this](const std::string& control, const char* fallback) {
        const auto found = texts_.find(control);
        return found == texts_.end() ? std::string(fallback) : found->second;
    };
    std::string screen = "== TavrinAPI R安装程序 ==\n";
    if (page_ == 1) {
        screen += "TavrinR 安装成功 (installed)\n";
    } else if (page_ == 2) {
        screen += "安装失败，请重试 (installation failed, retry with r)\n";
        screen += "详见产品手册 (manual: m)\n";
    } else {
        screen += "已自动检测R环境路径，请选择或添加安装路径\n";
        for (size_t i = 0; i < rows_.size(); ++i) {
            const RowView& row = rows_[i];
            screen += "  " + std::to_string(i + 1) + ". " + TickText(row) + " " + row.cells[1];
            // Notes belong to rows by index; a shorter list leaves the last rows without one.
            if (i < rowNotes.size()) screen += "   " + rowNotes[i];
            if (!row.valid) screen += "   <- 错误路径 (no runnable bin/Rscript)";
            if (!row.cells[2].empty()) screen += "   [d " + std::to_string(i + 1) + ": 删除]";
            screen += "\n";
        }
        if (rows_.empty()) screen += "  (no R installation found)\n";
        // Unlike the buttons, the tip needs an explicit SetVisible(true): a missing entry means
        // hidden.
        const auto tip = visible_.find("label_tip");
        if (tip != visible_.end() && tip->second) screen += "注:红字项为错误路径\n";
        std::string commands = "commands: t N (tick), d N (删除)";
        if (IsEnabled("btn_tj")) commands += ", a [DIR] (添加自定义路径)";
        if (IsEnabled("btn_qk")) commands += ", c (清空自定义路径)";
        if (IsEnabled("btn_qx")) commands += ", all (全选)";
        if (IsEnabled("btn_qbx")) commands += ", none (全不选)";
        if (IsEnabled("btn_ksaz")) commands += ", i (" + text("btn_ksaz", kInstallText) + ")";
        screen += commands + ", q (quit)\n";
    }
    Print(screen);
}

}  // namespace tavrin::setup
