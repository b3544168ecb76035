/*
 * Lets a test play the client towards the simulator's HTTP services and build cipher texts without
 * the simulator's own code. A test fills an HttpCall; Perform turns it into options of a libcurl
 * handle, runs it and returns libcurl's code beside the HTTP status, so a broken connection and an
 * error answer can be told apart. Post and Get are short forms of that. The cipher helpers pass
 * bytes around in std::string, and EvpCipher and the RSA helper report failure as an empty string.
 * No state outlives a call except in a handle the caller passes to Perform.
 */
#pragma once
// What the HTTP tests of the simulator use as the other side: libcurl for requests, OpenSSL by hand
// for the client's ciphers, and a fresh temporary folder for the test CA.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

namespace sim_http_test {

// The defaults describe a GET with a five-second limit. `body` and `chunked` count only when
// `post` is set.
struct HttpCall {
    std::string url;
    bool post = false;
    std::string body;
    std::vector<std::string> headers;
    std::string caFile;  // empty: the system's store
    long timeoutMs = 5000;
    bool chunked = false;  // send the body with chunked transfer coding
};

// `status` stays 0 when no answer arrived. `body` keeps whatever was received, even if `code`
// reports an error such as a cut transfer.
struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    // Connections this call had to open: 0 means that it reused one held by the handle.
    long newConnections = 0;
};

// libcurl takes any return value other than the number of bytes offered as a write error and ends
// the transfer. The data has no closing zero, so the length is used.
inline size_t AppendToString(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Borrows the body, which must outlive the transfer. `offset` counts the bytes already handed out
// and never passes the body's size.
struct UploadState {
    const std::string* body;
    size_t offset;
};

// Hands the body out in small pieces, so that a chunked upload has several chunks.
inline size_t ReadFromString(char* buffer, size_t size, size_t count, void* source) {
    auto* state = static_cast<UploadState*>(source);
    // The piece is the smallest of libcurl's buffer, the rest of the body and 7. A body of 10
    // bytes goes out as 7, then 3, then 0, and the 0 tells libcurl that the upload is over.
    size_t piece = std::min<size_t>({size * count, state->body->size() - state->offset, 7});
    state->body->copy(buffer, piece, state->offset);
    state->offset += piece;
    return piece;
}

// Runs one request; `handle` may be given to reuse its connection.
inline HttpResult Perform(const HttpCall& call, CURL* handle = nullptr) {
    // A handle passed in stays open for the caller to clean up, since its connection would close
    // with it.
    bool own = handle == nullptr;
    if (own) handle = curl_easy_init();
    HttpResult result;
    curl_slist* headers = nullptr;
    for (const std::string& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    UploadState upload{&call.body, 0};
    curl_easy_setopt(handle, CURLOPT_URL, call.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which do not go well with a process that
    // runs several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, call.timeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendToString);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
    // Makes a name such as localhost resolve to its IPv4 address only.
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (!call.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, call.caFile.c_str());
    if (call.post && call.chunked) {
        // With this header and no size given, libcurl asks ReadFromString for data until it
        // returns 0 and sends it in chunks.
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadFromString);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    } else if (call.post) {
        // libcurl does not copy these bytes, so `call` must live until the transfer ends. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    } else {
        // Matters for a reused handle, which would otherwise keep the POST of an earlier call.
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    result.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &result.newConnections);
    // Takes the list off the handle before it is freed; a reused handle would otherwise keep a
    // pointer to freed memory.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (own) curl_easy_cleanup(handle);
    return result;
}

inline HttpResult Post(const std::string& url, const std::string& body, const std::string& caFile = "",
                       std::vector<std::string> headers = {}) {
    HttpCall call;
    call.url = url;
    call.post = true;
    call.body = body;
    call.caFile = caFile;
    call.headers = std::move(headers);
    call.headers.push_back("Content-Type: application/json;charset=UTF-8");
    // A header name without a value makes libcurl leave out its own Expect header, so it does not
    // hold a larger body back to wait for a 100 Continue.
    call.headers.push_back("Expect:");
    return Perform(call);
}

// Sets no CA file, so it suits plain http URLs.
inline HttpResult Get(const std::string& url) {
    HttpCall call;
    call.url = url;
    return Perform(call);
}

// --- The client's ciphers, built by hand on OpenSSL.

inline std::string OpenSslBase64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus the closing zero that
    // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9, and the resize then leaves 8.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// EVP_DecodeBlock counts pad signs as zero bytes: "Zg==" gives 3, and taking off its two pad signs
// leaves the one real byte. Malformed text gives an empty string.
inline std::string OpenSslUnbase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::string();
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}

// One EVP pass with EVP's own PKCS#7 padding on or off.
inline std::string EvpCipher(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                             const std::string& in, bool encrypt, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // An empty iv is passed as null, as ECB uses none.
    EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                      iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
    // Has to come after the init and before the final call, which adds or checks the pad. With
    // padding off, that call fails in ECB if the input is no whole number of blocks.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    std::string out(in.size() + 32, '\0');
    int n = 0;
    int last = 0;
    // The final call writes behind the n bytes of the update, so the length of the result is the
    // sum of both.
    bool ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::string();
    out.resize(static_cast<size_t>(n + last));
    return out;
}

// RSA PKCS#1 v1.5 under a public key given as Base64 DER SubjectPublicKeyInfo, as the client does.
inline std::string RsaEncryptWithPublicKey(const std::string& publicKeyBase64, const std::string& plain) {
    std::string der = OpenSslUnbase64(publicKeyBase64);
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and `der` keeps the buffer.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) return std::string();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    size_t length = out.size();
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &length,
                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return std::string();
    out.resize(length);
    return out;
}

// mkdtemp replaces the X's in place, hence the writable string. The result is empty on failure,
// and removing the folder is up to the caller.
inline std::string MakeTempFolder() {
    std::string pattern = "/tmp/tavrin-sim-http-XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    return made != nullptr ? std::string(made) : std::string();
}

}  // namespace sim_http_test
