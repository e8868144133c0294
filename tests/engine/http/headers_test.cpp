#include "engine/http/headers.hpp"

#include <gtest/gtest.h>

namespace kelp::engine {
namespace {

TEST(CredentialHeaders, Names) {
  for (const char* name :
       {"cookie", "Cookie", "COOKIE", "authorization", "Authorization", "proxy-authorization", "Proxy-Authorization"}) {
    EXPECT_TRUE(is_credential_header(name)) << name;
  }
  for (const char* name :
       {"Cookie2", "X-Authorization", "Proxy-Authenticate", "Set-Cookie", "cookie ", "", "Referer"}) {
    EXPECT_FALSE(is_credential_header(name)) << name;
  }
}

}  // namespace
}  // namespace kelp::engine
