// Which servers a client trusts, from the TLS settings to a real handshake
// with a local HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/corvane_http_api/config.h"
#include "base/corvane_http_api/native_roots.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/fifo.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/temp_dir.h"
#include "shared/http_requests/shared_client.h"

namespace http_requests {
namespace {

namespace config = corvane_http_api::config;
using logging::Level;
using test_support::Certificate;

// Builds fresh keys and certificates for each test. A's server certificate is signed by the
// intermediate, and B's directly by its root.
struct Pki {
  // A: a private root that SSL_CERT_FILE names; B: one that only ca_certs names.
  Certificate a = test_support::make_root_ca("Root A");
  Certificate a_intermediate = test_support::make_intermediate_ca(a, "Intermediate A");
  Certificate a_server = test_support::make_server_certificate(a_intermediate);
  // Valid from 48 hours ago until 24 hours ago, so it has already expired.
  Certificate a_expired = test_support::make_server_certificate(
      a_intermediate,
      {.valid_from = -std::chrono::hours(48), .valid_until = -std::chrono::hours(24)});
  // Names only wrong.example and no IP address, so it matches neither the local server's host nor
  // its address.
  Certificate a_wrong_host = test_support::make_server_certificate(
      a_intermediate,
      {.common_name = "wrong.example", .dns_names = {"wrong.example"}, .ip_addresses = {}});
  Certificate b = test_support::make_root_ca("Root B");
  Certificate b_server = test_support::make_server_certificate(b);
};

// SslCertFileAFifo: SSL_CERT_FILE names a FIFO that a thread of the test
// writes root A into, as SSL_CERT_FILE=<(cat a.pem) does.
enum class Native { System, SslCertFileA, SslCertFileAFifo, SslCertFileEmpty };
// Chooses which certificate the local server presents.
enum class Server { A, AExpired, AWrongHost, B };

// One case: the native roots, the tls-config entries, the server, and whether the handshake should
// succeed.
struct Row {
  const char* name;
  Native native;
  // tls-config entries; "{a}", "{b}", "{intermediate}" and "{missing}" stand
  // for files, "{b-fifo}" for a FIFO that a thread of the test writes root B into.
  std::vector<std::string> entries;
  Server server;
  // True expects the body "trusted". False expects an error of kind Tls.
  bool accepted;
  // Log lines expected, each as "LEVEL target message-prefix".
  std::vector<std::string> logs;
};

// These are prefixes, matched with StartsWith, so the rest of each message may vary.
const char* kInsecureWarn =
    "WARN corvane_http_api::config Building a TLS client configuration that does not verify";
const char* kNativeFailed =
    "ERROR corvane_http_api::config native certificates: failed to load native certificate "
    "store: Os { code: 2";
const char* kCaCertsFailed =
    "WARN corvane_http_api::config Failed to read CA certs: IOError(Os { code: 2, message: \"No "
    "such file or directory\" }). Will use system CA certs";

// Runs in order, one row at a time, in a single temp directory. The "True" row shows that any
// spelling other than "true" leaves verification on and logs no warning.
const std::vector<Row> kMatrix = {
    {"default roots refuse a private root", Native::System, {}, Server::A, false, {}},
    {"SSL_CERT_FILE adds its roots", Native::SslCertFileA, {}, Server::A, true, {}},
    {"SSL_CERT_FILE through a FIFO adds its roots",
     Native::SslCertFileAFifo,
     {},
     Server::A,
     true,
     {}},
    {"SSL_CERT_FILE empty: built-in roots only",
     Native::SslCertFileEmpty,
     {},
     Server::A,
     false,
     {kNativeFailed}},
    {"ca_certs alone trusts its file", Native::SslCertFileA, {"ca_certs={b}"}, Server::B, true, {}},
    {"ca_certs through a FIFO trusts what comes through it",
     Native::SslCertFileA,
     {"ca_certs={b-fifo}"},
     Server::B,
     true,
     {}},
    {"ca_certs alone refuses the native roots",
     Native::SslCertFileA,
     {"ca_certs={b}"},
     Server::A,
     false,
     {}},
    {"insecure accepts an unknown root",
     Native::System,
     {"insecure=true"},
     Server::A,
     true,
     {kInsecureWarn}},
    {"insecure accepts an expired certificate",
     Native::System,
     {"insecure=true"},
     Server::AExpired,
     true,
     {kInsecureWarn}},
    {"insecure accepts a wrong host",
     Native::System,
     {"insecure=true"},
     Server::AWrongHost,
     true,
     {kInsecureWarn}},
    {"insecure with ca_certs: the file plays no part",
     Native::System,
     {"ca_certs={b}", "insecure=true"},
     Server::A,
     true,
     {kInsecureWarn}},
    {"unreadable ca_certs falls back to native roots",
     Native::SslCertFileA,
     {"ca_certs={missing}"},
     Server::A,
     true,
     {kCaCertsFailed}},
    {"expired certificate refused", Native::SslCertFileA, {}, Server::AExpired, false, {}},
    {"wrong host refused", Native::SslCertFileA, {}, Server::AWrongHost, false, {}},
    {"an intermediate as the only root",
     Native::System,
     {"ca_certs={intermediate}"},
     Server::A,
     true,
     {}},
    {"insecure needs exactly true", Native::System, {"insecure=True"}, Server::A, false, {}},
};

// Replaces only the first occurrence. Text without `name` comes back unchanged, for example
// "insecure=true".
std::string replaced(std::string text, const std::string& name, const std::string& value) {
  if (const size_t at = text.find(name); at != std::string::npos)
    text.replace(at, name.size(), value);
  return text;
}

// Checks every row of kMatrix with a new client and server.
TEST(TrustMatrix, EachSettingAcceptsOrRefusesAsItShould) {
  Pki pki;
  test_support::TempDir temp("trust");
  test_support::write_pem_file(temp / "a.pem", {pki.a});
  test_support::write_pem_file(temp / "b.pem", {pki.b});
  test_support::write_pem_file(temp / "intermediate.pem", {pki.a_intermediate});
  // Returns a reference into pki, which outlives each row.
  auto server_cert = [&](Server s) -> const Certificate& {
    switch (s) {
      case Server::A: return pki.a_server;
      case Server::AExpired: return pki.a_expired;
      case Server::AWrongHost: return pki.a_wrong_host;
      case Server::B: return pki.b_server;
    }
    return pki.a_server;
  };

  for (const Row& row : kMatrix) {
    SCOPED_TRACE(row.name);
    // Captures Info and above for this row only, so earlier rows' lines are not counted.
    test_support::CapturedLog log(Level::Info);
    // Each read takes what its FIFO's writer sends once: a FIFO per row.
    const std::string row_number = std::to_string(&row - kMatrix.data());
    std::vector<std::unique_ptr<test_support::FifoWriter>> fifos;
    // Each call starts a writer owned by `fifos`. The writer lives until the row ends and sends
    // its certificate once.
    const auto fifo_of = [&](const Certificate& root, const std::string& name) {
      return fifos
          .emplace_back(std::make_unique<test_support::FifoWriter>(
              temp / (name + "-" + row_number + ".pem"), root.pem()))
          ->path()
          .string();
    };
    config::NativeSources sources;
    if (row.native == Native::SslCertFileA) sources.ssl_cert_file = (temp / "a.pem").string();
    if (row.native == Native::SslCertFileAFifo) sources.ssl_cert_file = fifo_of(pki.a, "a-fifo");
    // Unlike System, which leaves ssl_cert_file unset, this sets it explicitly. That row expects
    // the native-store error line.
    if (row.native == Native::SslCertFileEmpty) sources.ssl_cert_file = "";
    // The native roots are loaded before the entries and passed along with them.
    const config::RootSet native = config::load_native_root_certs(sources);
    std::vector<std::string> entries;
    for (std::string e : row.entries) {
      e = replaced(e, "{a}", (temp / "a.pem").string());
      e = replaced(e, "{b}", (temp / "b.pem").string());
      // A writer is started only when a row's entry uses "{b-fifo}".
      if (e.find("{b-fifo}") != std::string::npos)
        e = replaced(e, "{b-fifo}", fifo_of(pki.b, "b-fifo"));
      e = replaced(e, "{intermediate}", (temp / "intermediate.pem").string());
      e = replaced(e, "{missing}", (temp / "missing.pem").string());
      entries.push_back(e);
    }
    // build_http_client() reads the settings current at that moment, so they must be replaced
    // first.
    config::replace_tls_settings(config::set_tls_config(entries, native));
    auto client = build_http_client();

    test_support::LocalServer server(server_cert(row.server));
    server.get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("trusted", "text/plain");
    });
    server.start();
    auto response = client->send(Request::get(server.url("/")));
    if (row.accepted) {
      // On failure, the error text explains why the handshake or the call failed.
      ASSERT_TRUE(response.has_value()) << response.error().text();
      EXPECT_EQ(response->body, "trusted");
    } else {
      ASSERT_FALSE(response.has_value());
      // Any other error kind, such as Connect, fails the row even though the call was refused.
      EXPECT_EQ(response.error().kind, ErrorKind::Tls) << response.error().text();
    }
    client.reset();  // its idle connection would hold the server's stop
    std::vector<std::string> lines = log.lines();
    // The count must match exactly, so an extra warning or error fails the row.
    ASSERT_EQ(lines.size(), row.logs.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::StartsWith(row.logs[i]));
    }
  }
  // Puts the default settings back so that later tests and the shared client do not see this
  // test's roots.
  config::replace_tls_settings(config::TlsSettings::default_value());
}

// Once built, a client is unaffected by later changes to the TLS settings.
TEST(TrustMatrix, ClientKeepsTheSettingsItWasBuiltWith) {
  Pki pki;
  config::RootSet only_b;
  // add() reports whether root B's DER was accepted into the set.
  ASSERT_TRUE(only_b.add(pki.b.der()));
  config::replace_tls_settings(config::TlsSettings{only_b, false});
  auto client = build_http_client();
  // The settings are changed only after the build, to an empty root set with the flag flipped.
  config::replace_tls_settings(config::TlsSettings{config::RootSet{}, true});

  test_support::LocalServer server(pki.b_server);
  server.get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  // The call to B's server must still succeed, using the only_b roots the client was built with.
  EXPECT_TRUE(client->send(Request::get(server.url("/"))).has_value());
  client.reset();
  config::replace_tls_settings(config::TlsSettings::default_value());
}

}  // namespace
}  // namespace http_requests
