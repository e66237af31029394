#pragma once
// Certificates for the fake exchange, made at run time with OpenSSL 3: a
// P-256 CA and server certificates it signs. Nothing is checked in; every
// process makes its own.

#include <filesystem>
#include <string>
#include <vector>

namespace halvorix::fake {

struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

struct TestPki {
    TestCertificate ca;
    // SAN DNS:localhost, IP:127.0.0.1.
    TestCertificate server;
    // Signed by the same CA but naming another host only (DNS:wrong-host.invalid).
    TestCertificate wrong_host;
    // The CA certificate as a file, for SSL_CERT_FILE in black-box runs.
    std::filesystem::path ca_file;
};

// Makes a new CA and its server certificates. Throws std::runtime_error when
// OpenSSL fails. `ca_file` is written only when `ca_file_path` is not empty.
TestPki make_test_pki(std::string ca_name, const std::filesystem::path& ca_file_path = {});

// The process's CA: made once, written to a temporary file, and added to the
// trust of every HTTPS client created after the first call.
const TestPki& shared_test_pki();

// A server certificate for `subject_alt_names` ("DNS:localhost", "IP:127.0.0.1"),
// signed by `ca`.
TestCertificate issue_server_certificate(const TestCertificate& ca, const std::vector<std::string>& subject_alt_names);

}  // namespace halvorix::fake
