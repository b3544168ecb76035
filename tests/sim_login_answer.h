#pragma once
// The simulated login server's answer to a token login, asked of a server of its own: the body
// that the session store parses after a real login, without a client login round trip.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "sim/frames.h"
#include "sim/login_server.h"
#include "sim/request_log.h"
#include "sim/scenario.h"

namespace tavrin_test {

inline tavrin_sim::Answer SimTokenLoginAnswer(const tavrin_sim::Scenario& scenario,
                                              const std::string& version, const std::string& uid,
                                              const std::string& ctoken, const std::string& utoken) {
    Json::Value body(Json::objectValue);
    body["CToken"] = ctoken;
    body["DeviceID"] = "0123456789ABCDEF0123456789ABCDEF";
    body["DeviceModel"] = "model";
    body["DeviceType"] = "Linux";
    body["Language"] = 0;
    body["LoginFrom"] = 3;
    body["ProductType"] = "vestrasjjk";
    body["UToken"] = utoken;
    body["Uid"] = uid;
    body["isForceLogin"] = "0";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    tavrin_sim::RequestFrame frame;
    frame.head.requestType = tavrin_sim::kLoginRequestType;
    frame.text = "1012$$UserAPILogin$" + version + "$" + scenario.applicationId + "$3$" +
                 Json::writeString(writer, body) + "\n";

    tavrin_sim::FaultBook faults;
    tavrin_sim::RequestLog log;
    tavrin_sim::SessionBook sessions;
    tavrin_sim::LoginServer server(scenario, faults, log, sessions);
    return server.Handle(frame);
}

}  // namespace tavrin_test
