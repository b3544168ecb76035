// The account service over HTTPS verified with the test CA and over the enciphered fall-back at
// "/threshold/crypt", whose requests are built here by hand with OpenSSL as the client builds them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>

#include "sim/account_service.h"
#include "tests/sim/http_test_client.h"

namespace tavrin_sim {
namespace {

using sim_http_test::HttpResult;

// A parse failure is recorded without ending the test, as a function returning a value cannot use
// ASSERT; the checks on the returned value then run as well.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJsonText(text, value)) << text;
    return value;
}

// Google Test builds a new fixture for each test, so the folder, CA, log and counts of one test do
// not reach the next.
class AccountServiceTest : public ::testing::Test {
protected:
    // The order matters: the CA is created in the folder and the service starts with the CA. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        folder_ = sim_http_test::MakeTempFolder();
        ca_ = TestCa::Create(folder_);
        ASSERT_TRUE(ca_);
        ASSERT_TRUE(service_.Start(*ca_));
    }
    void TearDown() override {
        // The service is stopped first, so that it is no longer running when the folder its CA was
        // created in goes away.
        service_.Stop();
        std::filesystem::remove_all(folder_);
    }

    // One HTTPS post as the client makes it; the reply parsed.
    Json::Value Call(const std::string& path, const std::string& body) {
        HttpResult result = sim_http_test::Post(service_.HttpsUrl() + path, body, ca_->CaCertFile());
        EXPECT_EQ(result.code, CURLE_OK) << path;
        // The HTTP status is 200 for refused and malformed calls too; the outcome is the "code"
        // member of the JSON reply, which the tests check themselves.
        EXPECT_EQ(result.status, 200) << path;
        return Parse(result.body);
    }

    // The enciphered exchange: an AES-128 key sent RSA-enciphered in "salt", the inner request
    // AES-ECB enciphered in "requestBody". Returns the raw reply.
    HttpResult CallEnciphered(const std::string& service, const std::string& body, const std::string& key) {
        // JsonCpp keeps object members sorted by name, so the text comes out as body, protocol,
        // service whatever the order of these assignments. The body goes in as a string, its
        // quotes and line feed escaped.
        Json::Value inner(Json::objectValue);
        inner["body"] = body;
        inner["protocol"] = "http";
        inner["service"] = service;
        // The key must be 16 bytes long for AES-128, and ECB takes no initialisation vector, hence
        // the empty text. The line feed belongs to the form the service checks and is enciphered
        // with the rest.
        std::string cipher = sim_http_test::EvpCipher(EVP_aes_128_ecb(), key, "", WriteJsonCompact(inner) + "\n",
                                                      true, true);
        Json::Value outer(Json::objectValue);
        outer["requestBody"] = sim_http_test::OpenSslBase64(cipher);
        // The key is enciphered with the service's own public key, so the service can recover it
        // and use it for the reply's "data" as well.
        std::string salt = sim_http_test::OpenSslBase64(
            sim_http_test::RsaEncryptWithPublicKey(service_.RsaPublicKeyBase64(), key));
        return sim_http_test::Post(service_.HttpUrl() + AccountService::kCryptPath, WriteJsonCompact(outer) + "\n",
                                   "", {"thresholdKey:threshold", "salt:" + salt});
    }

    // Undoes the base64 and the AES layer of a reply's "data". The key must be the one sent with
    // that same request, and "data" must be a string, so callers with other replies check for the
    // member instead.
    static std::string DecipherData(const Json::Value& reply, const std::string& key) {
        std::string cipher = sim_http_test::OpenSslUnbase64(reply["data"].asString());
        return sim_http_test::EvpCipher(EVP_aes_128_ecb(), key, "", cipher, false, true);
    }

    std::string folder_;
    std::unique_ptr<TestCa> ca_;
    // The log is declared before the service, which holds its address: members are built in this
    // order and destroyed in reverse, so the log outlives the service.
    RequestLog log_;
    AccountService service_{&log_};
};

TEST_F(AccountServiceTest, AuthorisesAndCountsOverHttps) {
    Json::Value auth = Call("/api/auth", "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T1\"}\n");
    EXPECT_EQ(auth["code"].asInt(), 200);
    ASSERT_EQ(auth["data"].size(), 1u);
    EXPECT_TRUE(auth["data"][0]["flag"].asBool());
    EXPECT_EQ(auth["data"][0]["subjectName"].asString(), "ZR_CPS");

    // Numbers travel as text. The two counts for ZR_CPS add up, 3 + 2 = 5, while the call count of
    // the path grows by one per request whatever the subject, giving 3 with the call below.
    Call("/api/count", "{\"num\":\"3\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T1\"}\n");
    Call("/api/count", "{\"num\":\"2\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T1\"}\n");
    // "additional" is an optional member, written first because the keys are sorted. The amount is
    // still filed under the subject name, ZR_CHQ.
    Call("/api/count", "{\"additional\":\"FUNDPR\",\"num\":\"1\",\"subjectName\":\"ZR_CHQ\",\"tokenID\":\"T1\"}\n");

    // This is a copy taken now; later calls and ResetCounts do not change it.
    AccountCounts counts = service_.Counts();
    EXPECT_EQ(counts.auths["ZR_CPS"], 1u);
    EXPECT_EQ(counts.counted["ZR_CPS"], 5);
    EXPECT_EQ(counts.counted["ZR_CHQ"], 1);
    EXPECT_EQ(counts.calls["/api/count"], 3u);
    EXPECT_EQ(counts.enciphered, 0u);
    ASSERT_EQ(log_.Count("account", "/api/auth"), 1u);
    // The log keeps the body exactly as posted, with its final line feed.
    EXPECT_EQ(log_.Find("account", "/api/auth")[0].text, "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T1\"}\n");

    service_.ResetCounts();
    EXPECT_TRUE(service_.Counts().counted.empty());
}

TEST_F(AccountServiceTest, KeepsLeasesHeartbeatsAndUploadedTypes) {
    // The fragment fits between the other members without breaking the sorted order: existTime,
    // locationID, moduleID, num, tokenID.
    const std::string lease = "\"locationID\":\"L1\",\"moduleID\":\"00000235\"";
    EXPECT_TRUE(Call("/quote/auth", "{\"existTime\":\"65\"," + lease + ",\"tokenID\":\"T\"}\n")["data"][0]["flag"].asBool());
    Call("/quote/count", "{\"existTime\":\"65\"," + lease + ",\"num\":\"5\",\"tokenID\":\"T\"}\n");
    // A lease count may be negative to give codes back: 5 - 2 leaves 3. The counts are filed under
    // "moduleID/locationID".
    Call("/quote/count", "{\"existTime\":\"65\"," + lease + ",\"num\":\"-2\",\"tokenID\":\"T\"}\n");
    EXPECT_EQ(service_.Counts().leaseCodes["00000235/L1"], 3);
    EXPECT_EQ(Call("/quote/heartbeat", "{\"existTime\":\"65\"," + lease + ",\"tokenID\":\"T\"}\n")["code"].asInt(), 200);
    // A reset names the lease without existTime; with that member it is refused, as the table of
    // malformed bodies shows.
    EXPECT_EQ(Call("/quote/reset", "{" + lease + ",\"tokenID\":\"T\"}\n")["code"].asInt(), 200);
    EXPECT_EQ(Call("/quote/upload", "{\"tokenID\":\"T\",\"typeCodes\":\"1,2,3\"}\n")["code"].asInt(), 200);

    AccountCounts counts = service_.Counts();
    // The reset brings the codes from 3 to 0 but leaves the heartbeat count standing. The codes
    // were checked before it for that reason.
    EXPECT_EQ(counts.leaseCodes["00000235/L1"], 0);
    EXPECT_EQ(counts.heartbeats["00000235/L1"], 1u);
    EXPECT_EQ(counts.uploadedTypes, "1,2,3");
}

// Bodies that break the client's documented form get code 400, so a layout mistake of the
// client shows up as a failed call.
TEST_F(AccountServiceTest, AnswersMalformedBodiesWithCode400AndCountsNothing) {
    // Rows without a note: a num of "0" and one with trailing text, "3x", are refused, as are a
    // reset that carries existTime and an upload without typeCodes.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/auth", "not json"},
        {"/api/auth", "{\"subjectName\":\"ZR_CPS\"}\n"},                                      // no token
        {"/api/auth", "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"\"}\n"},                      // empty token
        {"/api/auth", "{\"num\":\"1\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n"},       // num on an auth
        {"/api/count", "{\"num\":3,\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n"},          // number, not text
        {"/api/count", "{\"num\":\"0\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n"},
        {"/api/count", "{\"num\":\"3x\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n"},
        {"/api/count", "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n"},                    // no num
        {"/quote/auth", "{\"locationID\":\"L\",\"moduleID\":\"M\",\"tokenID\":\"T\"}\n"},     // no existTime
        {"/quote/heartbeat", "{\"existTime\":\"65\",\"moduleID\":\"M\",\"tokenID\":\"T\"}\n"}, // no location
        {"/quote/reset", "{\"existTime\":\"65\",\"locationID\":\"L\",\"moduleID\":\"M\",\"tokenID\":\"T\"}\n"},
        {"/quote/upload", "{\"tokenID\":\"T\"}\n"},
        {"/api/file/content", "{\"fileName\":\"config%2Ee\",\"tokenID\":\"T\"}\n"},            // no sign
        // The form of the client's JSON writer: compact, sorted keys, a final line feed, exactly
        // the members of the path.
        {"/api/auth", "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}"},                       // no line feed
        {"/api/auth", "{\"tokenID\":\"T\",\"subjectName\":\"ZR_CPS\"}\n"},                     // unsorted
        {"/api/auth", "{\"subjectName\": \"ZR_CPS\",\"tokenID\":\"T\"}\n"},                    // a blank
        {"/api/auth", "{\"extra\":\"1\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n"},     // extra member
        {"/api/special/permission/search", "{\"subjectName\":\"X\",\"tokenID\":\"T\"}\n"},      // extra member
        {"/quote/upload", "{\"tokenID\":\"T\",\"typeCodes\":\"1\"}\n\n"},                      // two line feeds
    };
    for (const auto& c : cases) {
        // Call still expects HTTP status 200 here, so the 400 is the code inside the JSON reply.
        EXPECT_EQ(Call(c.first, c.second)["code"].asInt(), 400) << c.first << " " << c.second;
    }
    AccountCounts counts = service_.Counts();
    EXPECT_TRUE(counts.auths.empty());
    EXPECT_TRUE(counts.counted.empty());
    EXPECT_TRUE(counts.leaseCodes.empty());
}

TEST_F(AccountServiceTest, RefusesPerPathAndSubject) {
    // The last argument limits the refusal to one subject; ZR_CPS is still authorised on the same
    // path below.
    service_.Refuse("/api/auth", 3001, "\xE6\x97\xA0\xE6\x9D\x83\xE9\x99\x90", "ZR_EDB");  // "无权限"
    Json::Value refused = Call("/api/auth", "{\"subjectName\":\"ZR_EDB\",\"tokenID\":\"T\"}\n");
    // A refused authorisation is still a successful call with code 200. The refusal stands in the
    // data entry, as flag false with the given code and message.
    EXPECT_EQ(refused["code"].asInt(), 200);
    EXPECT_FALSE(refused["data"][0]["flag"].asBool());
    EXPECT_EQ(refused["data"][0]["returnCode"].asInt(), 3001);
    EXPECT_EQ(refused["data"][0]["returnMsg"].asString(), "\xE6\x97\xA0\xE6\x9D\x83\xE9\x99\x90");
    EXPECT_TRUE(Call("/api/auth", "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n")["data"][0]["flag"].asBool());

    // Without a subject the refusal covers the path, and for a heartbeat its code appears as the
    // code of the reply itself, not within the data.
    service_.Refuse("/quote/heartbeat", 4100, "lease gone");
    Json::Value heartbeat =
        Call("/quote/heartbeat", "{\"existTime\":\"65\",\"locationID\":\"L\",\"moduleID\":\"M\",\"tokenID\":\"T\"}\n");
    EXPECT_EQ(heartbeat["code"].asInt(), 4100);

    service_.SetReplyCode("/api/count", 500, "busy");
    EXPECT_EQ(Call("/api/count", "{\"num\":\"1\",\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n")["code"].asInt(), 500);
    // Looking the subject up with count() tells a missing entry from a zero one, which operator[]
    // could not. The refused calls have left no trace in the counts.
    EXPECT_EQ(service_.Counts().auths.count("ZR_EDB"), 0u);
    EXPECT_TRUE(service_.Counts().counted.empty());
    EXPECT_TRUE(service_.Counts().heartbeats.empty());

    service_.ClearRefusals();
    EXPECT_TRUE(Call("/api/auth", "{\"subjectName\":\"ZR_EDB\",\"tokenID\":\"T\"}\n")["data"][0]["flag"].asBool());

    // Until now the token "T" was accepted. Once an accepted token is set, the same request gets
    // 401 and the one carrying "GOOD" gets 200.
    service_.SetAcceptedToken("GOOD");
    EXPECT_EQ(Call("/api/auth", "{\"subjectName\":\"ZR_EDB\",\"tokenID\":\"T\"}\n")["code"].asInt(), 401);
    EXPECT_EQ(Call("/api/auth", "{\"subjectName\":\"ZR_EDB\",\"tokenID\":\"GOOD\"}\n")["code"].asInt(), 200);
}

TEST_F(AccountServiceTest, HandsOutTheConfigurationFileUnlessTheSignShowsItCurrent) {
    // The default file name holds the literal characters "%2E", not a dot. The sign "xxx" cannot
    // equal an MD5 in hex, so it stands for a client whose copy is not current.
    auto ask = [this](const std::string& sign, const std::string& fileName = "config%2Ee") {
        return Call("/api/file/content", "{\"fileName\":\"" + fileName + "\",\"sign\":\"" + sign + "\",\"tokenID\":\"T\"}\n");
    };
    // No document has been set yet, so there is no file to hand out.
    EXPECT_EQ(ask("xxx")["code"].asInt(), AccountService::kNoFileCode);

    const std::string document = "{\"ServerList\":[{\"Type\":3,\"Host\":\"127.0.0.1\"}]}";
    service_.SetConfigDocument(document);
    Json::Value fresh = ask("xxx");
    EXPECT_EQ(fresh["code"].asInt(), 200);
    // The file text is the enciphered document, not the JSON that was set; DecipherDocument has to
    // give back the original byte for byte.
    std::string fileText = fresh["data"].asString();
    EXPECT_EQ(fileText, service_.ConfigFileText());
    std::string plain;
    ASSERT_TRUE(DecipherDocument(fileText, plain));
    EXPECT_EQ(plain, document);

    // The sign is the MD5 of the file as stored, computed here independently.
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(fileText.data(), fileText.size(), digest, &length, EVP_md5(), nullptr);
    // 32 hex digits and the closing zero. Each step writes two digits and a zero, which the next
    // step overwrites; the last, at i = 15, fills positions 30 to 32.
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(service_.ConfigFileSign(), hex);
    // With the sign of the stored file the service answers that the client's copy is current.
    EXPECT_EQ(ask(hex)["code"].asInt(), AccountService::kFileCurrentCode);
    // The name must arrive in its percent-encoded form; the same name with a real dot is not known
    // and gets 4004.
    EXPECT_EQ(ask("xxx", "config.e")["code"].asInt(), 4004);
}

TEST_F(AccountServiceTest, AnswersTheSpecialPermissionData) {
    Json::Value reply = Call("/api/special/permission/search", "{\"tokenID\":\"T\"}\n");
    EXPECT_EQ(reply["code"].asInt(), 200);
    // These are the data the service answers with before a test sets its own.
    EXPECT_EQ(reply["data"]["parentCode"].asString(), "103");
    EXPECT_TRUE(reply["data"]["list"].isArray());

    Json::Value data(Json::objectValue);
    data["parentCode"] = "104";
    service_.SetSpecialPermission(data);
    // The whole value is compared, so the data set here must replace the built-in data entirely,
    // with no "list" left over from it.
    EXPECT_EQ(Call("/api/special/permission/search", "{\"tokenID\":\"T\"}\n")["data"], data);
}

TEST_F(AccountServiceTest, EncipheredFallBackCountsAndEnciphersTheData) {
    // Sixteen characters, the key length AES-128 needs.
    const std::string key = "Ab3dEf7hIj1lMn0p";
    const std::string body = "{\"num\":\"4\",\"subjectName\":\"ZR_EDB\",\"tokenID\":\"T\"}\n";
    // The enciphered form names the operation by a service name instead of a path: API_COUNT here
    // does the work of /api/count.
    HttpResult result = CallEnciphered("API_COUNT", body, key);
    ASSERT_EQ(result.code, CURLE_OK);
    Json::Value reply = Parse(result.body);
    EXPECT_EQ(reply["code"].asInt(), 200);
    // Over HTTPS "data" is an array; here it is a string holding the enciphered array, while
    // "code" stays readable without the key.
    ASSERT_TRUE(reply["data"].isString());
    Json::Value data = Parse(DecipherData(reply, key));
    ASSERT_TRUE(data.isArray());
    EXPECT_TRUE(data[0]["flag"].asBool());

    AccountCounts counts = service_.Counts();
    // The amount lands in the same counts as one sent over HTTPS; the enciphered counter tells the
    // two ways apart.
    EXPECT_EQ(counts.counted["ZR_EDB"], 4);
    EXPECT_EQ(counts.enciphered, 1u);
    // Logged under the operation's path with the deciphered body; the raw bytes show the way it came.
    std::vector<ReceivedRequest> logged = log_.Find("account", "/api/count");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text, body);
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the raw request begins with the line given.
    EXPECT_EQ(logged[0].bytes.rfind("POST /threshold/crypt HTTP/1.1", 0), 0u);
}

TEST_F(AccountServiceTest, EncipheredFileContentComesBackAsTheEncipheredFileText) {
    service_.SetConfigDocument("{\"ServerList\":[]}");
    const std::string key = "0123456789abcdef";
    HttpResult result =
        CallEnciphered("FILE_CONTENT", "{\"fileName\":\"config%2Ee\",\"sign\":\"xxx\",\"tokenID\":\"T\"}\n", key);
    Json::Value reply = Parse(result.body);
    EXPECT_EQ(reply["code"].asInt(), 200);
    // Two layers are at work. Deciphering with the exchange key takes off the outer one and leaves
    // the file text, which is itself still enciphered as a document.
    EXPECT_EQ(DecipherData(reply, key), service_.ConfigFileText());

    // Replies without data pass unchanged.
    service_.SetConfigDocument("");
    reply = Parse(CallEnciphered("FILE_CONTENT", "{\"fileName\":\"config%2Ee\",\"sign\":\"xxx\",\"tokenID\":\"T\"}\n",
                                 key).body);
    EXPECT_EQ(reply["code"].asInt(), AccountService::kNoFileCode);
    EXPECT_FALSE(reply.isMember("data"));
}

TEST_F(AccountServiceTest, EncipheredRequestsThatDoNotOpenOrBreakTheFormGetCode400) {
    const std::string key = "Ab3dEf7hIj1lMn0p";
    std::string salt =
        sim_http_test::OpenSslBase64(sim_http_test::RsaEncryptWithPublicKey(service_.RsaPublicKeyBase64(), key));
    std::string url = service_.HttpUrl() + AccountService::kCryptPath;
    // The posted body around an inner request text, as the client writes both.
    auto posted = [&key](const std::string& inner, const std::string& outerEnd = "\"}\n") {
        return "{\"requestBody\":\"" +
               sim_http_test::OpenSslBase64(sim_http_test::EvpCipher(EVP_aes_128_ecb(), key, "", inner, true, true)) +
               outerEnd;
    };
    // The body is JSON inside a JSON string, so it needs two levels of escaping: after the C++
    // literal the text holds \" and \n, and parsing the inner request turns these into quotes and
    // a line feed.
    const std::string plain = "{\\\"subjectName\\\":\\\"ZR_CPS\\\",\\\"tokenID\\\":\\\"T\\\"}\\n";
    const std::string goodInner = "{\"body\":\"" + plain + "\",\"protocol\":\"http\",\"service\":\"API_AUTH\"}\n";
    const std::vector<std::string> headers = {"thresholdKey:threshold", "salt:" + salt};
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> headers;
    };
    // The cases go from the outside in: headers and key, the posted body, the inner request, then
    // the body within it. In "requestBody under another key" the 32 bytes make two whole AES
    // blocks, so the length alone does not give the case away.
    const Case cases[] = {
        {"no thresholdKey", posted(goodInner), {"salt:" + salt}},
        {"salt not base64", posted(goodInner), {"thresholdKey:threshold", "salt:@@@"}},
        {"salt of another key", posted(goodInner),
         {"thresholdKey:threshold", "salt:" + sim_http_test::OpenSslBase64(std::string(64, 'x'))}},
        {"body not json", "nope", headers},
        {"requestBody under another key",
         "{\"requestBody\":\"" + sim_http_test::OpenSslBase64(std::string(32, 'z')) + "\"}\n", headers},
        {"unknown service",
         posted("{\"body\":\"" + plain + "\",\"protocol\":\"http\",\"service\":\"NOPE\"}\n"), headers},
        {"posted body without line feed", posted(goodInner, "\"}"), headers},
        {"posted body with another member", posted(goodInner, "\",\"x\":\"1\"}\n"), headers},
        {"inner request unsorted",
         posted("{\"service\":\"API_AUTH\",\"body\":\"" + plain + "\",\"protocol\":\"http\"}\n"), headers},
        {"inner request without line feed",
         posted("{\"body\":\"" + plain + "\",\"protocol\":\"http\",\"service\":\"API_AUTH\"}"), headers},
        {"inner request with another member",
         posted("{\"body\":\"" + plain + "\",\"protocol\":\"http\",\"service\":\"API_AUTH\",\"x\":\"1\"}\n"),
         headers},
        {"inner body unsorted",
         posted("{\"body\":\"{\\\"tokenID\\\":\\\"T\\\",\\\"subjectName\\\":\\\"ZR_CPS\\\"}\\n\","
                "\"protocol\":\"http\",\"service\":\"API_AUTH\"}\n"),
         headers},
    };
    for (const Case& c : cases) {
        HttpResult result = sim_http_test::Post(url, c.body, "", c.headers);
        EXPECT_EQ(result.code, CURLE_OK) << c.name;
        EXPECT_EQ(Parse(result.body)["code"].asInt(), 400) << c.name;
    }
    // Checked before the good exchange below, so that the single authorisation counted at the end
    // can come from that one alone.
    EXPECT_TRUE(service_.Counts().auths.empty());
    // The same exchange in the client's form is served.
    HttpResult good = sim_http_test::Post(url, posted(goodInner), "", headers);
    EXPECT_EQ(Parse(good.body)["code"].asInt(), 200);
    EXPECT_EQ(service_.Counts().auths["ZR_CPS"], 1u);
}

TEST_F(AccountServiceTest, PlainFallBackStillAnswersWhileTlsIsRejected) {
    service_.Http().SetRejectTls(true);
    // Post is called directly because Call expects the transfer to succeed. The handshake fails
    // before any request is sent, so the form of this body does not matter.
    HttpResult https = sim_http_test::Post(service_.HttpsUrl() + "/api/auth",
                                           "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}", ca_->CaCertFile());
    EXPECT_EQ(https.code, CURLE_SSL_CONNECT_ERROR);
    // The fall-back goes to the plain HTTP address and is untouched by the TLS setting; the one
    // authorisation counted below is this one.
    HttpResult enciphered =
        CallEnciphered("API_AUTH", "{\"subjectName\":\"ZR_CPS\",\"tokenID\":\"T\"}\n", "Ab3dEf7hIj1lMn0p");
    EXPECT_EQ(Parse(enciphered.body)["code"].asInt(), 200);
    EXPECT_EQ(service_.Counts().auths["ZR_CPS"], 1u);
}

}  // namespace
}  // namespace tavrin_sim
