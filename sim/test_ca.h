#pragma once
// A certificate authority made afresh at every run for the simulated service's HTTPS servers: a CA
// certificate the client is told to trust, and a server certificate for 127.0.0.1 and "localhost"
// signed by it. Nothing of it is ever committed; the files live in a run's data folder.
#include <memory>
#include <string>

namespace tavrin_sim {

class TestCa {
public:
    // Generates the CA and the server certificate and writes them as PEM files into `folder`
    // (created when missing; private keys readable by the owner only). Null on failure, with the
    // reason in `error` when given.
    static std::unique_ptr<TestCa> Create(const std::string& folder, std::string* error = nullptr);

    // The CA certificate: the trust anchor for the client (its setting TAVRIN_CA_FILE).
    const std::string& CaCertFile() const { return caCertFile_; }
    const std::string& CaKeyFile() const { return caKeyFile_; }
    // The server's certificate and private key, for HttpServer::SetTlsCertificate.
    const std::string& ServerCertFile() const { return serverCertFile_; }
    const std::string& ServerKeyFile() const { return serverKeyFile_; }

    static constexpr const char* kCaCertName = "test-ca.pem";
    static constexpr const char* kCaKeyName = "test-ca.key";
    static constexpr const char* kServerCertName = "sim-server.pem";
    static constexpr const char* kServerKeyName = "sim-server.key";

private:
    TestCa() = default;
    std::string caCertFile_;
    std::string caKeyFile_;
    std::string serverCertFile_;
    std::string serverKeyFile_;
};

}  // namespace tavrin_sim
