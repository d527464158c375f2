/*
 * Turns the TLS settings and command-line options into gRPC server credentials in three steps:
 * choose the paths, read the texts, build the credentials. Choosing and reading walk one table
 * that ties each path to its text and its error wording. A path still empty after the first step
 * is refused by the second, so a half-named set never reaches the credentials.
 */
#include "server/service/tls_options.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <grpcpp/security/server_credentials.h>

#include <cstring>

namespace {

struct TlsFile {
    const char* what;    // how the error names it
    const char* option;  // the command-line option that names it
    // Member pointers, applied with `.*`, let one loop body serve the three files.
    std::string QorinTlsFiles::*path;
    std::string QorinTlsTexts::*text;
};

constexpr TlsFile TLS_FILES[] = {
    {"root CA", "--root-ca", &QorinTlsFiles::root_ca, &QorinTlsTexts::root_ca},
    {"server certificate", "--server-crt", &QorinTlsFiles::server_crt, &QorinTlsTexts::server_crt},
    {"server key", "--server-key", &QorinTlsFiles::server_key, &QorinTlsTexts::server_key},
};

}  // namespace

QorinTlsFiles qorin_tls_files(bool enable_ssl, const QorinTlsFiles& settings, const QorinTlsFiles& command_line) {
    const bool any_given =
        !command_line.root_ca.empty() || !command_line.server_crt.empty() || !command_line.server_key.empty();
    // Without `enable_ssl`, one file on the command line is enough to go on. The settings are then
    // not consulted, so the other two stay empty and qorin_tls_read answers -22.
    if (!enable_ssl && !any_given) return {};
    QorinTlsFiles files;
    for (const TlsFile& f : TLS_FILES) {
        const std::string& given = command_line.*f.path;
        if (!given.empty()) {
            files.*f.path = given;
        } else if (enable_ssl && !(settings.*f.path).empty()) {
            files.*f.path = qorin_platform_path(settings.*f.path);
        }
    }
    return files;
}

int qorin_tls_read(const QorinTlsFiles& files, QorinTlsTexts* texts, std::string* error) {
    *texts = {};
    if (files.root_ca.empty() && files.server_crt.empty() && files.server_key.empty()) return 0;
    // Filled locally and moved out at the end: a failure at the second file must not leave a root
    // CA in `*texts`, because enabled() looks at that text alone.
    QorinTlsTexts read;
    for (const TlsFile& f : TLS_FILES) {
        const std::string& path = files.*f.path;
        if (path.empty()) {
            *error = std::string("TLS needs the ") + f.what + " file: give " + f.option +
                     " (or enable_ssl with its setting)";
            return -22;
        }
        std::string& text = read.*f.text;
        if (int rc = qorin_os_read(path, text, false, true); rc != 0) {
            *error = std::string("Cannot read the ") + f.what + " file " + path + ": " + std::strerror(-rc);
            return rc;
        }
        // An empty root CA would make enabled() false and so select insecure credentials.
        if (text.empty()) {
            *error = std::string("The ") + f.what + " file " + path + " is empty";
            return -61;
        }
    }
    *texts = std::move(read);
    return 0;
}

std::shared_ptr<grpc::ServerCredentials> qorin_tls_credentials(const QorinTlsTexts& texts) {
    if (!texts.enabled()) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = texts.root_ca;
    // gRPC's pair takes the private key first, then the certificate.
    options.pem_key_cert_pairs.push_back({texts.server_key, texts.server_crt});
    return grpc::SslServerCredentials(options);
}
