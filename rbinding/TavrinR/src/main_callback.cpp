/*
 * Logs a lost login and, if the switch is on, waits and then calls start with the stored options.
 * A generation number links the notice thread to the cancelling side: Arm hands it out as a
 * ticket, each cancel raises it, and WaitThenRun logs in only while the two still match.
 */
#include "main_callback.h"

#include <cstdio>
#include <string>

#include "core/lasting_instance.h"
#include "core/timing.h"
#include "log_sink.h"
#include "module_state.h"

namespace tavrin_r {

uint64_t ReloginGate::Arm() {
    std::lock_guard<std::mutex> hold(lock_);
    return cancelling_ > 0 ? kVoidTicket : generation_;
}

bool ReloginGate::WaitThenRun(uint64_t ticket, std::chrono::milliseconds wait, const std::function<void()>& login) {
    std::unique_lock<std::mutex> hold(lock_);
    const auto cancelled = [&] { return ticket == kVoidTicket || generation_ != ticket; };
    // The condition is tested before the first sleep too: with ticket 1, a Cancel that has already
    // raised generation_ to 2 ends the wait at once.
    if (cancelled_.wait_for(hold, wait, cancelled)) return false;
    login();
    return true;
}

void ReloginGate::Cancel() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++generation_;
    }
    cancelled_.notify_all();
}

int ReloginGate::CancelWhile(const std::function<int()>& stopSession) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++generation_;
        // Raising the generation voids only tickets already given out; a notice that arms later
        // would get the new number and pass, so this count makes Arm refuse it.
        ++cancelling_;
    }
    cancelled_.notify_all();
    struct Reopen {
        ReloginGate& gate;
        ~Reopen() {
            std::lock_guard<std::mutex> hold(gate.lock_);
            --gate.cancelling_;
        }
    } reopen{*this};
    // Runs without lock_, which Arm needs on the notice thread meanwhile; the count drops again
    // when this returns or throws.
    return stopSession();
}

ReloginGate& AutoRelogin() { return tavrin::LastingInstance<ReloginGate>(); }

}  // namespace tavrin_r

extern "C" int maindatacallback(const _tagTKMSG* message, void* user) {
    using namespace tavrin_r;
    (void)user;
    // Subscription messages that reach the main callback are not handled here.
    if (message == nullptr || message->msgtype != 0 || message->serialid != 0) return 1;
    if (message->err != TK_ERR_LOGIN_COUNT_LIMIT && message->err != TK_ERR_LOGIN_DISCONNECT) return 1;

    // Armed before the line is written: a zrstop that follows the line cancels this re-login, and
    // one under way voids it.
    const uint64_t ticket = AutoRelogin().Arm();
    char line[256];
    std::snprintf(line, sizeof line, "[Zr_Error] Your account is disconnect.err [%d] %s\n", message->err,
                  geterrstring(message->err, 1));
    cpplogcallback(line);
    if (State().autoLoginSwitch.load() != 1) return 1;

    AutoRelogin().WaitThenRun(ticket, std::chrono::milliseconds(tavrin::TimingMs(tavrin::Timing::RReloginWaitMs)), [] {
        std::string options;
        {
            ModuleState& state = State();
            std::lock_guard<std::mutex> hold(state.startOptionLock);
            options = state.startOption;
        }
        // Its own log lines report how it went.
        start(nullptr, options.c_str(), cpplogcallback);
    });
    return 1;
}
