// Session routines: log in and out, proxy, data folder, error texts.
#include <string.h>

#include <algorithm>
#include <cctype>

#include <Rcpp.h>

#include "cst_queue.h"
#include "entry_frame.h"
#include "log_sink.h"
#include "main_callback.h"
#include "module_state.h"
#include "r_texts.h"

namespace tavrin_r {
namespace {

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

// Takes "KEY=value" out of `options`: the first place the key appears (in any case, anywhere),
// its value in its own case up to the next comma, and that comma.
std::string TakeField(std::string& options, const char* key) {
    std::string upper(options);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find(key);
    Wipe(upper);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + strlen(key);
    const size_t comma = options.find(',', begin);
    const size_t end = comma == std::string::npos ? options.size() : comma;
    std::string value = options.substr(begin, end - begin);
    const size_t cut = comma == std::string::npos ? end : end + 1;
    std::fill(options.begin() + static_cast<std::ptrdiff_t>(at), options.begin() + static_cast<std::ptrdiff_t>(cut), '\0');
    options.erase(at, cut - at);
    return value;
}

}  // namespace
}  // namespace tavrin_r

using namespace tavrin_r;

// [[Rcpp::export]]
SEXP zrstart(SEXP options = R_NilValue) {
    std::string text;
    if (SEXP2string(options, text) != 0) return createlist(10003003);
    if (!text.empty()) text += ',';
    text += "LANGUAGEVERSION=1040";

    ModuleState& state = State();
    state.autoLoginSwitch.store(checkoptionstring(text, "DISCONNECTAUTOLOGIN=", "0") == "1" ? 1 : 0);
    state.logToFile.store(checkoptionstring(text, "LOGTOFILE=", "0") == "1" ? 1 : 0);

    std::string user = TakeField(text, "USERNAME=");
    std::string password = TakeField(text, "PASSWORD=");
    if (!text.empty() && text.back() == ',') text.pop_back();
    {
        std::lock_guard<std::mutex> hold(state.startOptionLock);
        state.startOption = text;
    }

    AutoRelogin().Cancel();  // this login replaces an automatic one that is still waiting
    int code;
    if (!user.empty() && !password.empty()) {
        _tagTKLoginInfo login;
        memset(&login, 0, sizeof login);
        strncpy(login.userName, user.c_str(), sizeof login.userName - 1);
        strncpy(login.password, password.c_str(), sizeof login.password - 1);
        code = start(&login, text.c_str(), cpplogcallback);
        explicit_bzero(&login, sizeof login);
    } else {
        code = start(nullptr, text.c_str(), cpplogcallback);
    }
    Wipe(user);
    Wipe(password);
    Wipe(text);
    return createlist(code);
}

// [[Rcpp::export]]
SEXP zrstop() {
    // A re-login that waits, or one armed by a notice that stop itself hands over, would hold stop
    // on the notice thread for the whole re-login wait.
    const int code = AutoRelogin().CancelWhile(stop);
    // The session's intraday messages end with it: stop has joined the threads that queue them,
    // and none may reach the zrcst of a later session.
    IntradayQueue().Clear();
    return createlist(code);
}

// [[Rcpp::export]]
SEXP zrsetproxy(int type, SEXP host, int port, bool verify, SEXP user, SEXP password) {
    return StatusEntry({host, user, password}, [&](Texts& t) {
        const int proxyType = type >= 0 && type <= 4 ? type : 0;
        const int code = setproxy(proxyType, t[0].c_str(), port & 0xFFFF, verify, t[1].c_str(), t[2].c_str());
        explicit_bzero(&t[2][0], t[2].size());
        return code;
    });
}

// [[Rcpp::export(invisible = true)]]
SEXP zrsetserverlistdir(SEXP folder) {
    std::string text;
    if (SEXP2string(folder, text) != 0) return R_NilValue;
    if (text.empty()) Rcpp::stop("zrsetserverlistdir: the folder is empty");
    ModuleState& state = State();
    {
        std::lock_guard<std::mutex> hold(state.logLock);
        SetLogFolder(state, text.back() == '/' ? text : text + "/");
    }
    setserverlistdir(text.c_str());
    return R_NilValue;
}

// [[Rcpp::export]]
SEXP zrgeterrstring(int code, int language) {
    Rcpp::Shield<SEXP> text(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(text, 0, LibraryChar(geterrstring(code, language != 0 ? 1 : 0)));
    return text;
}
