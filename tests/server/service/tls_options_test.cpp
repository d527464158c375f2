// The management API's TLS: which files are used, how reading them fails closed, and a server built
// from them that serves only clients with a certificate of its CA. The certificates are made by
// openssl for this run.
#include "server/service/tls_options.h"

#include "common/grpc/grpc_server.h"
#include "common/base/qorin_os_files.h"
#include "tests/support/grpc_probe.h"
#include "tests/support/temp_root.h"

#include "qorinapi_async_service.grpc.pb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Gives check() the PEM text of a client's files. The return code of the read is not looked at
// here, so trouble with a file shows only later, in the outcome of the handshake.
std::string read_file(const std::string& path) {
    std::string text;
    qorin_os_read(path, text, false, false);
    return text;
}

// Each of the three paths is resolved on its own: one given as an option wins unchanged, and
// otherwise the settings' path under the platform root is used if TLS is enabled. Because
// one_given fills only the middle field, a single call shows both sources side by side.
TEST(TlsOptions, FilesComeFromTheCommandLineElseFromTheSettingsUnderTheRoot) {
    TempPlatformRoot root;
    const QorinTlsFiles settings{"/etc/qorin/ssl/ca.crt", "/etc/qorin/ssl/server.crt", "/etc/qorin/ssl/server.key"};
    const QorinTlsFiles none;
    const QorinTlsFiles one_given{"", "/given/server.crt", ""};

    // All three settings are filled, yet with the flag off and no option given they are ignored.
    EXPECT_EQ(qorin_tls_files(false, settings, none).root_ca, "");
    const QorinTlsFiles enabled = qorin_tls_files(true, settings, one_given);
    EXPECT_EQ(enabled.root_ca, root.path("/etc/qorin/ssl/ca.crt"));
    EXPECT_EQ(enabled.server_crt, "/given/server.crt");  // taken as given
    EXPECT_EQ(enabled.server_key, root.path("/etc/qorin/ssl/server.key"));
    // Without "enable_ssl" one file option still asks for TLS, with only what was given.
    const QorinTlsFiles asked = qorin_tls_files(false, settings, one_given);
    // The settings do not fill the gap when the flag is off. An empty CA path beside a given
    // certificate is then for qorin_tls_read to refuse, as the -22 case in the next test does.
    EXPECT_EQ(asked.root_ca, "");
    EXPECT_EQ(asked.server_crt, "/given/server.crt");
}

TEST(TlsOptions, ReadingFailsClosedNamingTheFileAndTheReason) {
    TempPlatformRoot root;
    root.write("/ca.crt", "CA\n");
    root.write("/server.crt", "CRT\n");
    root.write("/server.key", "KEY\n");
    root.write("/empty", "");
    root.mkdir("/folder");
    const std::string ca = root.path("/ca.crt"), crt = root.path("/server.crt"), key = root.path("/server.key");

    QorinTlsTexts texts;
    std::string error;
    // No path at all means that TLS is off, which is a success, while a set with only some of its
    // paths is an error.
    EXPECT_EQ(qorin_tls_read({}, &texts, &error), 0);
    EXPECT_FALSE(texts.enabled());
    ASSERT_EQ(qorin_tls_read({ca, crt, key}, &texts, &error), 0);
    EXPECT_TRUE(texts.enabled());
    EXPECT_EQ(texts.server_key, "KEY\n");  // whole and untrimmed

    // Each row spoils one of the three files and keeps the other two good, so the message has to
    // name the right one. The codes are negated Linux errno values, such as -2 for ENOENT and -21
    // for EISDIR.
    struct Case {
        QorinTlsFiles files;
        int rc;
        std::string error;
    } cases[] = {
        {{"", crt, key}, -22, "TLS needs the root CA file: give --root-ca (or enable_ssl with its setting)"},
        {{ca, root.path("/missing"), key}, -2,
         "Cannot read the server certificate file " + root.path("/missing") + ": No such file or directory"},
        {{ca, crt, root.path("/folder")}, -21,
         "Cannot read the server key file " + root.path("/folder") + ": Is a directory"},
        {{ca, crt, root.path("/empty")}, -61, "The server key file " + root.path("/empty") + " is empty"},
    };
    for (const Case& c : cases) {
        // Old content is planted before each call, so the enabled() check below shows that a
        // failing read clears what was there and does not merely add nothing.
        texts.root_ca = "stale";
        EXPECT_EQ(qorin_tls_read(c.files, &texts, &error), c.rc) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(texts.enabled()) << "no partial TLS material survives a failure";
    }
}

// A CA with a server certificate for 127.0.0.1 and a client certificate, and a second CA with a
// client certificate of its own.
class TlsServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qorin-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The client connects to an IP address, and TLS compares that with the subjectAltName. The
        // subject CN=server alone would not match 127.0.0.1.
        std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
        // With -nodes the private keys are written unencrypted, so openssl does not stop to ask
        // for a passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        auto ca = [&](const std::string& name) {
            return "openssl req -x509" + ec + " -keyout " + name + ".key -out " + name + ".crt -days 2 -subj /CN=" +
                   name;
        };
        // Makes a key and a signing request, then has the named CA sign it. The extra text lands
        // on the signing command, because that is the step that puts the extensions into the
        // certificate.
        auto cert = [&](const std::string& name, const std::string& ca_name, const std::string& extra) {
            return "openssl req" + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                   " && openssl x509 -req -in " + name + ".csr -CA " + ca_name + ".crt -CAkey " + ca_name +
                   ".key -CAcreateserial -out " + name + ".crt -days 2" + extra;
        };
        // Both CAs come before the certificates they sign, and && stops at the first failure so
        // that the exit status reports it. The leading cd makes the relative names, san.ext
        // included, resolve inside the temporary directory.
        const std::string script = "cd " + dir + " && " + ca("ca") + " && " + ca("other_ca") + " && " +
                                   cert("server", "ca", " -extfile san.ext") + " && " + cert("client", "ca", "") +
                                   " && " + cert("stranger", "other_ca", "");
        // The parentheses make the redirection cover the whole chain and not just its last
        // command.
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    void SetUp() override {
        QorinTlsTexts texts;
        std::string error;
        ASSERT_EQ(qorin_tls_read({dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"}, &texts, &error), 0)
            << error;
        // Port 0 lets the system pick a free port, and the number comes back through &port for
        // check() to connect to.
        server = qorin_grpc_server_start({{"127.0.0.1:0", qorin_tls_credentials(texts), &port}}, {&service});
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override { server->Shutdown(); }

    // The health check of a TLS client trusting our CA, with the key and certificate of `name`
    // (none when empty).
    grpc::Status check(const std::string& name, bool* serving) {
        // The client trusts our CA in every case, even as "stranger", so a refusal comes from the
        // server's view of the client and not from the client's view of the server.
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = read_file(dir + "/ca.crt");
        if (!name.empty()) {
            options.pem_private_key = read_file(dir + "/" + name + ".key");
            options.pem_cert_chain = read_file(dir + "/" + name + ".crt");
        }
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options));
        return grpc_health_check(channel, serving);
    }

    static inline std::string dir;
    // Declared before the server, so it is destroyed after it: the server holds a pointer to this
    // service.
    qrapi::QorinAsyncAPI::CallbackService service;
    int port = 0;
    std::unique_ptr<grpc::Server> server;
};

TEST_F(TlsServer, ServesOnlyClientsWithACertificateOfItsCa) {
    bool serving = false;
    // The accepted client goes first, which shows that the server works before the refusals below
    // are read as refusals.
    grpc::Status status = check("client", &serving);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(serving);

    for (const char* refused : {"", "stranger"}) {
        // Starts as true so that the check below proves the probe itself reported "not serving".
        serving = true;
        EXPECT_FALSE(check(refused, &serving).ok()) << refused;
        EXPECT_FALSE(serving) << refused;
    }
    // A client without TLS gets nothing either.
    auto plain = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    EXPECT_FALSE(grpc_health_check(plain, &serving).ok());
}

}  // namespace
