/*
 * Runs the setup program on a terminal by turning options and typed commands into the
 * notifications a window would send. RunSetup parses the options, opens a Session and then
 * installs, lists or reads commands. Session ties the view, the presenter and the worker thread
 * together; its Click and RowLink check what the view offers before they notify the presenter. An
 * installation is waited for inside Click, so the presenter is used by the calling thread only and
 * learns the result after the worker has ended.
 */
#include "installer/setup_front_end.h"

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/text_helpers.h"
#include "installer/console_view.h"
#include "installer/install_worker.h"
#include "installer/main_presenter.h"

namespace tavrin::setup {
namespace {

constexpr char kUsage[] =
    "usage: TavrinAPISetupForR [--list] [--add DIR]... [--install all|N,...]\n"
    "  without options: interactive\n";

struct Options {
    bool list = false;
    std::vector<std::string> folders;
    std::string install;  // "all", "N,..." or empty
    bool help = false;
};

// Stops at the first argument it cannot use. Repeated --add options collect their folders in
// order, while a repeated --install replaces the earlier one.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--list") {
            options.list = true;
        } else if (arg == "--help" || arg == "-h") {
            // A missing or empty value fails this test and falls through to the error, so a final
            // "--add" is reported as a bad argument.
            options.help = true;
        } else if (arg == "--add" && i + 1 < args.size() && !args[i + 1].empty()) {
            // Steps over the value so that it is not read as an option: "--add --list" adds a
            // folder named "--list".
            options.folders.push_back(args[++i]);
        } else if (arg == "--install" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.install = args[++i];
        } else {
            error = "bad argument: " + arg;
            return false;
        }
    }
    return true;
}

// The worker thread of one installation; its count and outcomes are read after the join.
class InstallThread {
public:
    explicit InstallThread(SetupEnvironment& environment) : environment_(environment) {}
    // Destroying a std::thread that is still joinable ends the process, so the worker is joined
    // first.
    ~InstallThread() { Wait(); }

    bool Start(std::unique_ptr<InstallJob> job) {
        // A thread stays joinable until Wait has joined it, so a new job is refused until the last
        // one was collected, even if its work is done.
        if (thread_.joinable()) return false;
        // Cleared before the thread exists; from then until the join only the worker touches the
        // outcomes, which is why they need no lock.
        outcomes_.clear();
        try {
            // The job is moved into the closure, and `mutable` lets the thread move it on to
            // InstallWorker.
            thread_ = std::thread([this, job = std::move(job)]() mutable {
                installed_ = InstallWorker(
                    std::move(job),
                    InstallContext{environment_.files, environment_.runner, environment_.programFolder,
                                   environment_.rLibs,
                                   [this](const InstallOutcome& outcome) { outcomes_.push_back(outcome); }});
            });
        } catch (const std::system_error&) {
            // The system could not create a thread; false makes the presenter show page 2.
            return false;
        }
        return true;
    }
    bool Running() const { return thread_.joinable(); }
    int Wait() {
        // The join also makes the worker's writes to the count and the outcomes visible here. A
        // further call skips it and returns the same count.
        if (thread_.joinable()) thread_.join();
        return installed_;
    }
    const std::vector<InstallOutcome>& Outcomes() const { return outcomes_; }

private:
    SetupEnvironment& environment_;
    std::thread thread_;
    int installed_ = 0;
    std::vector<InstallOutcome> outcomes_;
};

// The front end's side of one session: the view, the presenter and the worker between them.
class Session {
public:
    Session(SetupEnvironment& environment, std::ostream& out)
        : view_(out, environment.runner, environment.desktop),
          worker_(environment),
          presenter_(view_, environment.registry, environment.files,
                     [this](std::unique_ptr<InstallJob> job) { return worker_.Start(std::move(job)); }) {
        // Runs once all members exist, since it already draws rows into the view.
        presenter_.Init();
    }

    ConsoleView& View() { return view_; }

    // The view's rows with each record's name and validity beside them.
    void Render() {
        // Notes follow the order of the records, which is also the order of the rows, so note i
        // belongs to row i.
        std::vector<std::string> notes;
        for (const InstallRecord& record : presenter_.Records()) {
            notes.push_back(record.Name + (record.Valid ? "  valid" : "  invalid"));
        }
        view_.Render(notes);
    }
    MainPresenter& Presenter() { return presenter_; }

    void Click(const std::string& button) {
        // A disabled button is refused here, because HandleNotify does not check that itself.
        if (!view_.IsEnabled(button)) {
            view_.Print(button + " is not available now\n");
            return;
        }
        presenter_.HandleNotify(Notification::Click(button));
        // True only when the click really started a worker. After a failed start the presenter has
        // already chosen page 2, and there is nothing to wait for.
        if (button == "btn_ksaz" && worker_.Running()) {
            view_.Print(kInstallingText + std::string("\n"));
            const int installed = worker_.Wait();
            for (const InstallOutcome& outcome : worker_.Outcomes()) {
                view_.Print(outcome.installed
                                ? "已安装到 (installed into) " + outcome.library + "  [" + outcome.rscriptPath + "]\n"
                                : "未安装 (not installed): " + outcome.problem + "  [" + outcome.rscriptPath + "]\n");
            }
            presenter_.OnInstallDone(installed);
        }
    }

    // A row's link ("clickcheck" or "delete") by the row's number from 1; false when there is no
    // such row or link.
    bool RowLink(int number, const std::string& link) {
        if (number < 1 || static_cast<size_t>(number) > view_.Rows().size()) return false;
        const RowView& row = view_.Rows()[static_cast<size_t>(number) - 1];
        // The link must stand in the row's own cell: an invalid row has no "{a clickcheck}" in
        // cell 0, and a row without UserAdded has no "{a delete}" in cell 2, so both are refused.
        if (row.cells[link == "delete" ? 2 : 0].find("{a " + link + "}") == std::string::npos) return false;
        // Link copies the name and the identity, so the notification stays usable even when
        // "delete" removes the row that `row` refers to.
        presenter_.HandleNotify(Notification::Link(row.name, row.id, link));
        return true;
    }

private:
    // The presenter is declared last because its constructor takes the view and its start function
    // uses the worker. That function captures `this`, so a Session must stay at its address.
    ConsoleView view_;
    InstallThread worker_;
    MainPresenter presenter_;
};

int ParseRowNumber(const std::string& text) {
    // Six digits at most keep std::stoi within int: "12" gives 12 and "1000000" gives -1. "0"
    // passes here, but RowLink rejects it along with -1.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(text);
}

// Returns 0 when the success page is shown, 1 when nothing was ticked or installed, and 2 for a
// row number that cannot be used.
int RunInstall(Session& session, const std::string& spec, std::ostream& out) {
    if (spec == "all") {
        session.Click("btn_qx");
    } else {
        std::vector<std::string> numbers;
        SplitString(spec, ",", numbers);
        for (const std::string& number : numbers) {
            // Each number toggles its row, so "2,2" leaves row 2 as it was. Ticking removes no
            // rows, so the numbers keep their meaning through the loop.
            if (!session.RowLink(ParseRowNumber(number), "clickcheck")) {
                session.View().Print("row " + number + " cannot be ticked (see --list)\n");
                return 2;
            }
        }
    }
    // Also catches "all" on a list without a valid installation.
    if (!session.View().IsEnabled("btn_ksaz")) {
        session.View().Print("nothing to install: no valid R installation is ticked\n");
        return 1;
    }
    session.Click("btn_ksaz");
    session.Render();
    out.flush();
    // Click has waited for the worker, so the page already shows the result; page 1 means at least
    // one installation succeeded.
    return session.View().Page() == 1 ? 0 : 1;
}

void RunInteractive(Session& session, std::istream& in, std::ostream& out) {
    ConsoleView& view = session.View();
    view.SetPrompt(&in);
    while (!view.Closed()) {
        session.Render();
        if (view.Page() == 2) view.Print("commands: r (重试), m (manual), q (quit)\n");
        if (view.Page() == 1) view.Print("commands: q (quit)\n");
        view.Print("> ");
        out.flush();
        std::string line;
        // The end of the input ends the session, as "q" does.
        if (!std::getline(in, line)) break;
        std::istringstream words(line);
        std::string command;
        std::string argument;
        words >> command;
        // Takes the rest of the line after the blanks, so a folder may contain spaces: "a /opt/my
        // R" gives "/opt/my R".
        std::getline(words >> std::ws, argument);
        if (command == "q") {
            session.Click("btn_close");
        } else if (view.Page() == 2 && command == "r") {
            session.Click("btn_retry");
        } else if (view.Page() == 2 && command == "m") {
            session.Presenter().HandleNotify(Notification::Link("text_errtip2", -1, "manual"));
        } else if (view.Page() != 0) {
            view.Print("unknown command\n");
        } else if ((command == "t" || command == "d") && !argument.empty()) {
            if (!session.RowLink(ParseRowNumber(argument), command == "t" ? "clickcheck" : "delete")) {
                view.Print("no such row or link\n");
            }
        } else if (command == "a") {
            // Queued before the click, because the click asks the view for a folder at once, in
            // AddFolder.
            if (!argument.empty()) view.QueueFolder(argument);
            session.Click("btn_tj");
        } else if (command == "c") {
            session.Click("btn_qk");
        } else if (command == "all") {
            session.Click("btn_qx");
        } else if (command == "none") {
            session.Click("btn_qbx");
        } else if (command == "i") {
            session.Click("btn_ksaz");
        } else if (!command.empty()) {
            view.Print("unknown command\n");
        }
    }
}

}  // namespace

int RunSetup(const std::vector<std::string>& args, SetupEnvironment& environment, std::istream& in,
             std::ostream& out) {
    Options options;
    std::string error;
    if (!ParseOptions(args, options, error)) {
        out << error << "\n" << kUsage;
        return 2;
    }
    // Help is looked at only after all arguments parsed, so "--help" beside a bad argument still
    // returns 2.
    if (options.help) {
        out << kUsage;
        return 0;
    }
    Session session(environment, out);
    // Folders are added before the installation, so the numbers given to --install can name the
    // added rows too.
    for (const std::string& folder : options.folders) {
        session.View().QueueFolder(folder);
        session.Click("btn_tj");
    }
    // --install takes precedence over --list. Without it, --add alone shows the list and returns
    // instead of waiting for commands.
    if (!options.install.empty()) return RunInstall(session, options.install, out);
    if (options.list || !options.folders.empty()) {
        session.Render();
        return 0;
    }
    RunInteractive(session, in, out);
    return 0;
}

}  // namespace tavrin::setup
