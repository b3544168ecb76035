// tavrin-sim: the simulated service on loopback. Writes the data folder the client reads, logs
// every request to standard output, and runs until SIGINT or SIGTERM. Its process id is in
// "sim.pid" of the data folder; SIGHUP reads the scenario file again (see SimService::Reload).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/scenario.h"
#include "sim/sim_cipher.h"
#include "sim/sim_service.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: tavrin-sim --data-dir DIR [--scenario FILE] [--request-log FILE]\n");
    return 2;
}

// What the request log file masks besides the values of credential keys: every account's
// password (and its MD5, which the login carries), tokens and session, and the screening token.
std::vector<std::string> SecretsOf(const tavrin_sim::Scenario& scenario) {
    std::vector<std::string> secrets{scenario.screeningToken};
    for (const tavrin_sim::Account& account : scenario.accounts) {
        for (const std::string& secret : {account.password, tavrin_sim::Md5Hex(account.password), account.token,
                                          account.ctoken, account.utoken, account.sessionId}) {
            if (!secret.empty()) secrets.push_back(secret);
        }
    }
    return secrets;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dataDir, scenarioFile;
    std::string requestLogFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--data-dir" || arg == "--scenario") && i + 1 < argc) {
            (arg == "--data-dir" ? dataDir : scenarioFile) = argv[++i];
        } else if (arg == "--request-log" && i + 1 < argc) {
            requestLogFile = argv[++i];
        } else {
            return Usage();
        }
    }
    if (dataDir.empty()) return Usage();

    tavrin_sim::Scenario scenario = tavrin_sim::Scenario::Default();
    std::string error;
    if (!scenarioFile.empty() && !tavrin_sim::Scenario::LoadFile(scenarioFile, scenario, error)) {
        std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
        return 1;
    }

    // Block the stop signals in every thread; the main thread takes them with sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The request log file (names and texts of the requests, credentials masked) outlives the service.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> requestLog(nullptr, &std::fclose);
    tavrin_sim::SimService service(scenario);
    service.Log().EchoTo(stdout);
    if (!requestLogFile.empty()) {
        requestLog.reset(std::fopen(requestLogFile.c_str(), "a"));
        if (!requestLog) {
            std::fprintf(stderr, "tavrin-sim: cannot open %s: %s\n", requestLogFile.c_str(), std::strerror(errno));
            return 1;
        }
        service.Log().RecordTo(requestLog.get(), SecretsOf(scenario));
    }
    if (!service.Start(dataDir, &error)) {
        std::fprintf(stderr, "tavrin-sim: %s\n", error.c_str());
        return 1;
    }
    // Unless its scenario says otherwise, a running program streams following packs to its quote
    // subscribers twice a second; and a news item to each news subscription once a second.
    if (!scenario.quotes.streamPeriodMs) service.Quote().SetStreamPeriod(500);
    service.Info().SetPushPeriod(1000);
    std::printf("tavrin-sim: serving; data folder %s\n", dataDir.c_str());
    for (int type : {tavrin_sim::kLoginServerType, tavrin_sim::kSystemServerType, 3}) {
        for (const auto& net : service.Nets(type)) {
            std::printf("tavrin-sim: %s net %d on 127.0.0.1:%u%s\n", tavrin_sim::ServerTypeName(type), net.net,
                        net.port, net.refused ? " (refusing)" : "");
        }
    }
    std::fflush(stdout);

    const std::string pidFile = dataDir + "/sim.pid";
    std::ofstream(pidFile) << getpid() << "\n";

    int received = 0;
    while (sigwait(&stopSignals, &received) == 0 && received == SIGHUP) {
        tavrin_sim::Scenario fresh = tavrin_sim::Scenario::Default();
        if (scenarioFile.empty()) {
            std::printf("tavrin-sim: SIGHUP without --scenario, nothing to read\n");
        } else if (!tavrin_sim::Scenario::LoadFile(scenarioFile, fresh, error)) {
            std::printf("tavrin-sim: SIGHUP, scenario kept: %s\n", error.c_str());
        } else {
            service.Reload(fresh);
            std::printf("tavrin-sim: SIGHUP, scenario %s read again\n", scenarioFile.c_str());
        }
        std::fflush(stdout);
    }
    std::remove(pidFile.c_str());
    std::printf("tavrin-sim: %s, stopping\n", strsignal(received));
    service.Log().EchoTo(nullptr);
    service.Stop();
    service.Log().RecordTo(nullptr, {});
    std::printf("tavrin-sim: stopped\n");
    return 0;
}
