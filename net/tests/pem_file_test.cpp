/*
 * Checks the TLS file loaders on small files in a temporary directory. The contents are not real
 * PEM, which works because the loaders keep bytes without parsing them. One test compares the
 * loaded settings with what was written, the other the exact error text for each file that cannot
 * be read.
 */
#include "net/pem_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/temp_dir.h"

namespace ploven::net {
namespace {

using test_support::TempDir;

// The text of the TlsFileError that `load` throws, or "" when it returns.
template <class Load>
std::string failure(Load&& load) {
  // Only TlsFileError is turned into text; another exception type leaves this function and fails
  // the test.
  try {
    load();
  } catch (const TlsFileError& error) {
    return error.what();
  }
  return "";
}

TEST(TlsFiles, LoadersKeepTheBytesOfEachFile) {
  TempDir dir;
  const std::string cert = dir.write("cert.pem", "CERT\n").string();
  // The length 5 keeps the NUL and the newline after it. A loader that treated the contents as a C
  // string would stop at "KEY".
  const std::string key = dir.write("key.pem", std::string("KEY\0\n", 5)).string();
  const std::string ca = dir.write("ca.pem", "CA").string();
  const ClientTlsSettings client = load_client_tls(cert, key, ca);
  ASSERT_TRUE(client.identity.has_value());
  EXPECT_EQ(client.identity->cert_chain_pem, "CERT\n");
  EXPECT_EQ(client.identity->private_key_pem, std::string("KEY\0\n", 5));
  EXPECT_EQ(client.trusted_ca_pems, std::vector<std::string>{"CA"});
  EXPECT_FALSE(client.use_system_roots);
  const ServerTlsSettings server = load_server_tls(cert, key, ca);
  EXPECT_EQ(server.identity.cert_chain_pem, "CERT\n");
  EXPECT_EQ(server.client_ca_pem, "CA");
  EXPECT_FALSE(server.client_auth_optional);
}

TEST(TlsFiles, TheFirstFileThatCannotBeReadIsNamed) {
  TempDir dir;
  const std::string good = dir.write("good.pem", "x").string();
  // This path is only named and no file is written there, so opening it fails with error 2.
  const std::string missing = dir.file("missing.pem");
  const std::string os_missing = ": No such file or directory (os error 2)";
  // All three paths are missing here, so the name in the error shows which is read first. The next
  // line makes the certificate good and the error moves on to the key.
  EXPECT_EQ(failure([&] { load_client_tls(missing, missing, missing); }),
            "failed to read client cert " + missing + os_missing);
  EXPECT_EQ(failure([&] { load_client_tls(good, missing, missing); }), "failed to read client key " + missing + os_missing);
  // "/" exists but its contents cannot be read as a file, which covers a failure other than a
  // missing path.
  EXPECT_EQ(failure([&] { load_client_tls(good, good, "/"); }), "failed to read CA cert /: Is a directory (os error 21)");
  EXPECT_EQ(failure([&] { load_server_tls(missing, good, good); }), "failed to read server cert " + missing + os_missing);
  EXPECT_EQ(failure([&] { load_server_tls(good, missing, good); }), "failed to read server key " + missing + os_missing);
  EXPECT_EQ(failure([&] { load_server_tls(good, good, missing); }), "failed to read CA cert " + missing + os_missing);
  // A path that is not UTF-8 is named with replacement characters: error texts are always valid text.
  EXPECT_EQ(failure([&] { read_tls_file("/nonexistent/\xff.pem", "CA cert"); }),
            "failed to read CA cert /nonexistent/\xEF\xBF\xBD.pem" + os_missing);
}

}  // namespace
}  // namespace ploven::net
