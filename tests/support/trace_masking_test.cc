#include "support/trace_masking.h"

#include <gtest/gtest.h>

namespace qevopay {
namespace {

// The trace's secrets, in the forms libcurl writes them: header lines of HTTP/1.x, the bracketed
// lines of HTTP/2, the proxy address it quotes from the environment.
TEST(MaskTraceSecretsTest, MasksPasswordsAndAuthorizationValues) {
  const struct {
    const char* piece;
    const char* shown;
  } cases[] = {
      {"Uses proxy env variable https_proxy == 'http://shop:s3cret@127.0.0.1:3128'\n",
       "Uses proxy env variable https_proxy == 'http://shop:****@127.0.0.1:3128'\n"},
      {"Uses proxy env variable http_proxy == 'shop:s3cret@127.0.0.1:3128'\n",
       "Uses proxy env variable http_proxy == 'shop:****@127.0.0.1:3128'\n"},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
       "Proxy-Authorization: Basic c2hvcDpzM2NyZXQ=\r\nUser-Agent: x\r\n\r\n",
       "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
       "Proxy-Authorization: ****\r\nUser-Agent: x\r\n\r\n"},
      {"POST http://u:p@h/x HTTP/1.1\r\nauthorization:Basic dTpw\r\n\r\n",
       "POST http://u:****@h/x HTTP/1.1\r\nauthorization:****\r\n\r\n"},
      {"h2h3 [authorization: Basic dTpw]\n", "h2h3 [authorization: ****]\n"},
      // No password, or no user information: nothing to mask.
      {"Connected to [::1] via http://shop@[::1]:8080/ and http://[::1]:8080/\n",
       "Connected to [::1] via http://shop@[::1]:8080/ and http://[::1]:8080/\n"},
      {"X-Authorization: kept\r\n", "X-Authorization: kept\r\n"},
  };
  for (const auto& row : cases) EXPECT_EQ(MaskTraceSecrets(row.piece), row.shown) << row.piece;
}

}  // namespace
}  // namespace qevopay
