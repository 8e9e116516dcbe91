// The model-file transfer keeps to https once it began there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/corvane_http_api/config.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "shared/http_requests/client.h"
#include "shared/resumable_downloader/core.h"

namespace resumable_downloader::core {
namespace {

using namespace std::chrono_literals;

// A TLS store redirects to a plain-http server. The download must fail without ever reaching that
// server, and its error must name the target address without the query string.
TEST(HTTPDownload, ARedirectToPlainHttpIsRefused) {
  test_support::TestPki pki;
  test_support::LocalServer plain;
  plain.get("/m", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("model bytes in the clear", "application/octet-stream");
  });
  plain.start();
  // The store serves the test PKI's certificate, and the client below trusts only the root added
  // to its TLS configuration.
  test_support::LocalServer store(pki.server);
  store.get("/m", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/m?signature=sekrit"));
  });
  store.start();
  corvane_http_api::config::TlsClientConfig tls;
  ASSERT_TRUE(tls.roots.add(pki.root.der()));
  auto client = http_requests::HttpClient::build({std::move(tls), {5s, 5s, 5s}});
  ASSERT_TRUE(client.has_value());
  auto download = HTTPDownload::create(store.url("/m"), {}, client->get());
  ASSERT_TRUE(download.has_value()) << download.error();
  auto outcome = download->run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_THAT(outcome.error(), ::testing::HasSubstr("refused to follow a redirect from https to "
                                                    "http (" +
                                                    plain.url("/m") + ")"));
  // The plain server saw no request at all, so the signed address never went out in the clear.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace resumable_downloader::core
