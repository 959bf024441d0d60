// Credentials from an external program (`credential_process` of a profile).
//
// The command line is split into arguments here, with POSIX shell quoting
// rules but no shell: no variables, globs, command substitution, pipes or
// separators are interpreted, so "a; b" or "$(x)" reach the program as plain
// text. The program is executed directly (PATH lookup for a bare name), with
// stdin from /dev/null and its stdout read as JSON of the form
// {"Version": 1, "AccessKeyId", "SecretAccessKey", "SessionToken"?, "Expiration"?}.
//
// Thread-safety: ProcessCredentialsProvider may be called from any thread; each
// call runs the program once (wrap it in a caching provider to reuse results).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/credentials_types.hpp"

namespace orvane::sdk {

// Splits `command` into arguments: white space separates them; inside single
// quotes everything is literal; inside double quotes a backslash escapes only
// \ " $ ` and a line feed; outside quotes a backslash escapes any character.
// Errors: unterminated quote, trailing backslash, or no argument at all.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view command);

// Parses the program's output. Errors (InvalidConfiguration-free: all are
// ProviderError): not JSON, Version not 1, a missing key, a bad Expiration.
CredentialsResult<Credentials> parse_process_credentials_output(std::string_view output);

struct ProcessCredentialsOptions {
  // The program is killed and the fetch fails with ProviderTimedOut after this.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Larger output fails (protects memory against a runaway program).
  std::size_t max_output_bytes = 1 << 20;
};

class ProcessCredentialsProvider final : public CredentialsProvider {
 public:
  explicit ProcessCredentialsProvider(std::string command, ProcessCredentialsOptions options = {});

  // Runs the program and parses its output. Errors: InvalidConfiguration for
  // a command line that cannot be split; ProviderError when the program
  // cannot be started, exits with a non-zero status (its stderr, shortened,
  // becomes a cause) or prints bad output, or on cancellation;
  // ProviderTimedOut after the timeout.
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  std::string command_;
  ProcessCredentialsOptions options_;
};

}  // namespace orvane::sdk
