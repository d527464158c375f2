// The management API's TLS material. TLS fails closed: once it is asked for (the setting
// "enable_ssl", or any TLS file on the command line), the server starts only with all three PEM
// texts, never without TLS. Key material is never logged.
#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

// Paths of the root CA, the server certificate and the server private key; empty when not named.
struct QorinTlsFiles {
    std::string root_ca;
    std::string server_crt;
    std::string server_key;
};

// The whole contents of the three files; all empty when the server runs without TLS.
struct QorinTlsTexts {
    std::string root_ca;
    std::string server_crt;
    std::string server_key;
    bool enabled() const { return !root_ca.empty(); }
};

// The files TLS uses: each one named on the command line (as given), else, with `enable_ssl`, the
// setting's path (a machine path, under the platform root). Nothing named and `enable_ssl` false
// means no TLS.
QorinTlsFiles qorin_tls_files(bool enable_ssl, const QorinTlsFiles& settings, const QorinTlsFiles& command_line);

// Reads the three texts when TLS is asked for. 0 (texts all empty without TLS), or a negative errno
// with `error` naming the file and the reason: a file that is not named (-22), cannot be read (its
// error) or is empty (-61).
int qorin_tls_read(const QorinTlsFiles& files, QorinTlsTexts* texts, std::string* error);

// Insecure credentials without TLS; with it, the root CA as the trusted roots, the server's one key
// and certificate, and a client certificate requested, required and verified.
std::shared_ptr<grpc::ServerCredentials> qorin_tls_credentials(const QorinTlsTexts& texts);
