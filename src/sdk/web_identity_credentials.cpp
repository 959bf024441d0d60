/*
 * Turns a web identity token file into role credentials. Settings come from the environment here
 * or from a caller, and the provider keeps them beside its own STS client. Each fetch reads the
 * file, trims and checks the token, fills one request and sends it, so a failure at one step
 * returns before the next begins. The provider stores no result between fetches.
 */
#include "sdk/web_identity_credentials.hpp"

#include <chrono>

#include "lib/secret_wipe.hpp"

namespace orvane::sdk {

std::optional<CredentialsResult<WebIdentitySettings>> web_identity_settings_from_env(
    const Environment& env) {
  auto token_file = env.get_nonempty("AWS_WEB_IDENTITY_TOKEN_FILE");
  if (!token_file) return std::nullopt;
  auto role_arn = env.get_nonempty("AWS_ROLE_ARN");
  if (!role_arn) {
    return CredentialsResult<WebIdentitySettings>(std::unexpected(
        CredentialsError{CredentialsErrorKind::InvalidConfiguration,
                         "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not",
                         {}}));
  }
  return CredentialsResult<WebIdentitySettings>(
      WebIdentitySettings{*token_file, *role_arn, env.get_nonempty("AWS_ROLE_SESSION_NAME")});
}

WebIdentityCredentialsProvider::WebIdentityCredentialsProvider(WebIdentitySettings settings,
                                                               StsClientConfig sts)
    : settings_(std::move(settings)), sts_([&] {
        // Runs inside the initializer because the client must be built from a configuration whose
        // credentials are already cleared; the constructor body would come after sts_ exists.
        sts.credentials = nullptr;
        return StsClient(std::move(sts));
      }()) {}

CredentialsResult<Credentials> WebIdentityCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  auto text = read_optional_file(settings_.token_file);
  if (!text || !*text) {
    return std::unexpected(
        CredentialsError{CredentialsErrorKind::ProviderError,
                         "the web identity token file could not be read",
                         {settings_.token_file.string() + ": " +
                          (text ? std::string("no such file") : text.error().message())}});
  }
  std::string& raw = **text;
  AssumeRoleWithWebIdentityRequest request;
  // For " abc\n" start is 1 and end is 3, so three characters are kept. A file of only whitespace
  // gives npos, leaves the token empty and ends at the check below.
  std::size_t start = raw.find_first_not_of(" \t\r\n");
  std::size_t end = raw.find_last_not_of(" \t\r\n");
  if (start != std::string::npos)
    request.web_identity_token = SecretString(std::string_view(raw).substr(start, end - start + 1));
  // Wiped ahead of the empty check, so that both the early return and the normal path leave no
  // token text in this buffer.
  wipe_string(raw);
  observe_secret(request.web_identity_token);
  if (request.web_identity_token.empty()) {
    return std::unexpected(CredentialsError{CredentialsErrorKind::ProviderError,
                                            "the web identity token file is empty",
                                            {settings_.token_file.string()}});
  }
  request.role_arn = settings_.role_arn;
  if (settings_.session_name) {
    request.role_session_name = *settings_.session_name;
  } else {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A clock at 1700000000 gives "orvane-1700000000"; two fetches within one second share a name.
    request.role_session_name = "orvane-" + std::to_string(seconds);
  }
  auto role = sts_.assume_role_with_web_identity(request, cancel);
  if (!role)
    return std::unexpected(credentials_error_from_sts(
        "assuming role " + settings_.role_arn + " with a web identity", role.error()));
  return std::move(role->credentials);
}

}  // namespace orvane::sdk
