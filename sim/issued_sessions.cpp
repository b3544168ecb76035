#include "sim/issued_sessions.h"

#include <stdexcept>

namespace tavrin_sim {

template <typename Field>
const Account* IssuedSessions::Find(Field field, const std::string& value) const {
    if (value.empty()) return nullptr;
    for (const Account& account : scenario_->accounts) {
        if (account.*field == value && sessions_->Known(account.uniqueId, account.sessionId)) return &account;
    }
    return nullptr;
}

const Account* IssuedSessions::ByToken(const std::string& token) const {
    return Find(&Account::token, token);
}
const Account* IssuedSessions::ByUniqueId(const std::string& uniqueId) const {
    return Find(&Account::uniqueId, uniqueId);
}
const Account* IssuedSessions::ByUniqueIdN(const std::string& uniqueIdN) const {
    return Find(&Account::uniqueIdN, uniqueIdN);
}

const Account& IssuedSessions::RequireToken(const std::string& token) const {
    const Account* account = ByToken(token);
    if (account == nullptr) throw std::invalid_argument("token of no issued session");
    return *account;
}

const Account& IssuedSessions::RequireUniqueId(const std::string& uniqueId, const char* what) const {
    const Account* account = ByUniqueId(uniqueId);
    if (account == nullptr) throw std::invalid_argument(std::string(what) + " of no issued session");
    return *account;
}

const Account& IssuedSessions::RequireUniqueIdN(const std::string& uniqueIdN) const {
    const Account* account = ByUniqueIdN(uniqueIdN);
    if (account == nullptr) throw std::invalid_argument("userid of no issued session");
    return *account;
}

std::vector<std::string> StrictLines(const std::string& text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        throw std::invalid_argument("request text ends with CR LF");
    std::vector<std::string> lines;
    size_t from = 0;
    while (true) {
        const size_t end = text.find("\r\n", from);
        std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (line.empty() || line[0] != '$') throw std::invalid_argument("line without \"$\": " + line);
        lines.push_back(std::move(line));
        if (end == std::string::npos) return lines;
        from = end + 2;
    }
}

OrderedPairs StrictPairs(const std::string& fields, char separator, const std::vector<std::string>& keys) {
    OrderedPairs pairs;
    size_t from = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        const size_t end = fields.find(separator, from);
        const std::string field =
            fields.substr(from, end == std::string::npos ? std::string::npos : end - from);
        const size_t equals = field.find('=');
        if (equals == std::string::npos || field.compare(0, equals, keys[k]) != 0 || equals != keys[k].size())
            throw std::invalid_argument("expected key " + keys[k] + " in: " + fields);
        pairs.emplace_back(keys[k], field.substr(equals + 1));
        if (end == std::string::npos) {
            if (k + 1 != keys.size())
                throw std::invalid_argument("missing key " + keys[k + 1] + " in: " + fields);
            return pairs;
        }
        from = end + 1;
    }
    throw std::invalid_argument("unexpected fields after " + keys.back() + " in: " + fields);
}

const std::string& ValueOf(const OrderedPairs& pairs, const std::string& key) {
    for (const auto& pair : pairs) {
        if (pair.first == key) return pair.second;
    }
    throw std::invalid_argument("missing key " + key);
}

std::vector<std::string> SplitPieces(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(separator, from);
        if (end == std::string::npos) end = text.size();
        if (end > from) pieces.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return pieces;
}

}  // namespace tavrin_sim
