/*
 * Builds X.509 test certificates in memory with OpenSSL and passes them between functions as PEM
 * text, so no OpenSSL handle leaves this code. A self-signed CA comes first; its PEM is parsed
 * again for each server certificate it signs. The shared set is built on the first request for it,
 * which also registers its CA with the HTTPS client, so that request has to come before the
 * clients that rely on it. A failed check throws, and the smart pointers release what was already
 * made.
 */
#include "fake_exchange/test_pki.hpp"

#include "quon/net/https_client.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace halvorix::fake {

namespace {

// One deleter serves all three handle types: overload resolution picks the OpenSSL free function
// that matches the pointer.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_p256_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The memory BIO owns its bytes and does not end them with a zero, so they are copied by length
// while the BIO is still alive.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

// The BIO reads straight from `pem` without copying it, so the text must stay alive until parsing
// is done.
Cert read_cert(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "PEM_read_bio_X509");
    return cert;
}

Key read_key(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

// `value` is in OpenSSL's configuration syntax. Order matters to callers: "hash" digests the
// public key already set in `cert`, and "keyid:always" copies the subject key identifier already
// present in `issuer`.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    const int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not that worked, and before the
    // check can throw.
    X509_EXTENSION_free(ext);
    check(ok == 1, "X509_add_ext");
}

// The result has no issuer, extensions or signature yet; callers add them in that order.
Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 16 bytes as a positive DER integer: a first
    // byte of 0xff becomes 0x7f, where 0xff would need a zero byte in front.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates a verifier whose clock is a little behind; the end
    // lies 604,800 seconds, or seven days, ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    return cert;
}

}  // namespace

TestCertificate issue_server_certificate(const TestCertificate& ca, const std::vector<std::string>& subject_alt_names) {
    Cert ca_cert = read_cert(ca.cert_pem);
    Key ca_key = read_key(ca.key_pem);
    Key key = new_p256_key();
    Cert cert = new_cert(key.get(), "fake exchange");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    std::string sans;
    for (const auto& san : subject_alt_names) sans += (sans.empty() ? "" : ",") + san;
    add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, sans);
    // Signing comes last because the signature covers the names and extensions. X509_sign returns
    // the signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign");
    return {cert_pem(cert.get()), key_pem(key.get())};
}

TestPki make_test_pki(std::string ca_name, const std::filesystem::path& ca_file_path) {
    TestPki pki;
    Key ca_key = new_p256_key();
    Cert ca = new_cert(ca_key.get(), ca_name);
    // Issuer and subject are the same name, which makes this a root that ends the chain.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "X509_sign (CA)");
    pki.ca = {cert_pem(ca.get()), key_pem(ca_key.get())};
    pki.server = issue_server_certificate(pki.ca, {"DNS:localhost", "IP:127.0.0.1"});
    pki.wrong_host = issue_server_certificate(pki.ca, {"DNS:wrong-host.invalid"});
    if (!ca_file_path.empty()) {
        std::ofstream out(ca_file_path, std::ios::binary | std::ios::trunc);
        out << pki.ca.cert_pem;
        check(static_cast<bool>(out), "writing the CA file");
        pki.ca_file = ca_file_path;
    }
    return pki;
}

namespace {
// Trivially destructible, so the exit handler can still read it.
char shared_ca_file[4096];
void remove_shared_ca_file() { ::unlink(shared_ca_file); }
}  // namespace

const TestPki& shared_test_pki() {
    // The static's initializer runs once even with concurrent callers; if it throws, the next call
    // tries again.
    static const TestPki pki = [] {
        // The process id keeps test processes running at the same time from overwriting each
        // other's file.
        const auto file = std::filesystem::temp_directory_path() /
                          ("halvorix-fake-exchange-ca-" + std::to_string(::getpid()) + ".pem");
        TestPki p = make_test_pki("Halvorix fake exchange test CA", file);
        quon::net::add_trusted_ca_for_testing(p.ca.cert_pem);
        const std::string path = file.string();
        // The strict comparison leaves room for the terminating zero, which the zero-initialized
        // array already holds.
        if (path.size() < sizeof shared_ca_file) {
            path.copy(shared_ca_file, path.size());
            // Registered before `pki` is complete, so at exit this runs after `pki` is destroyed;
            // the handler therefore needs its own copy of the path.
            std::atexit(remove_shared_ca_file);
        }
        return p;
    }();
    return pki;
}

}  // namespace halvorix::fake
