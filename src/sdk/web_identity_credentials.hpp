// Credentials from a web identity token (an OIDC JWT a platform writes to a
// file, for example a Kubernetes service-account token) exchanged for role
// credentials through STS AssumeRoleWithWebIdentity.
//
// Configured by a profile (web_identity_token_file + role_arn, optional
// role_session_name) or by the environment (AWS_WEB_IDENTITY_TOKEN_FILE,
// AWS_ROLE_ARN, optional AWS_ROLE_SESSION_NAME). The token file is read anew
// at every fetch, since platforms rotate it.
//
// Thread-safety: WebIdentityCredentialsProvider may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "sdk/aws_config.hpp"
#include "sdk/credentials_types.hpp"
#include "sdk/sts_client.hpp"

namespace orvane::sdk {

struct WebIdentitySettings {
  std::filesystem::path token_file;
  std::string role_arn;
  std::optional<std::string> session_name;  // default "orvane-<unix seconds>"
};

// The environment's web identity settings: none when
// AWS_WEB_IDENTITY_TOKEN_FILE is absent or empty; an InvalidConfiguration
// error when it is set but AWS_ROLE_ARN is not.
std::optional<CredentialsResult<WebIdentitySettings>> web_identity_settings_from_env(
    const Environment& env);

class WebIdentityCredentialsProvider final : public CredentialsProvider {
 public:
  // `sts` gives the region, endpoint and HTTP client; its credentials are
  // not used (the call is unsigned).
  WebIdentityCredentialsProvider(WebIdentitySettings settings, StsClientConfig sts);

  // Errors: ProviderError when the token file cannot be read or is empty, or
  // STS refuses; ProviderTimedOut for a transport time-out.
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  WebIdentitySettings settings_;
  StsClient sts_;
};

}  // namespace orvane::sdk
