/*
 * Runs a configured command line without a shell and turns the JSON it prints into credentials.
 * The command is split into arguments, spawned in a process group of its own with a pipe for each
 * output stream, and read in a poll loop. One deadline covers both the reading and the wait for
 * exit. Once started, the program is reaped, by force if need be, before a result is returned, and
 * its output is parsed only after exit status 0. Output that may hold secrets is collected in a
 * buffer that is wiped on release.
 */
#include "sdk/process_credentials.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/secret_wipe.hpp"

#include "sdk/credentials_json.hpp"
#include "sdk/credentials_time.hpp"

extern char** environ;

namespace orvane::sdk {
namespace {

constexpr std::string_view kProviderName = "CredentialProcess";
// Stderr stops being stored at this size but is still read, so a chatty program does not block on
// a full pipe. The check comes before a whole chunk is appended, so up to 4095 + 1024 = 5119 bytes
// can be held.
constexpr std::size_t kMaxStderrBytes = 4096;

CredentialsError provider_error(std::string message, std::vector<std::string> causes = {}) {
  return CredentialsError{CredentialsErrorKind::ProviderError, std::move(message),
                          std::move(causes)};
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A buffer that is wiped over its whole size when released.
class WipedBuffer {
 public:
  // The capacity is fixed here and the vector is not resized later, so no reallocation leaves an
  // unwiped copy behind. The caller writes at most free_size() bytes at free_space() and then
  // reports them with grow(), which does no bounds check.
  explicit WipedBuffer(std::size_t capacity) : data_(capacity) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() {
    wipe_bytes(data_.data(), data_.size());
  }
  char* free_space() { return data_.data() + size_; }
  std::size_t free_size() const { return data_.size() - size_; }
  void grow(std::size_t n) { size_ += n; }
  std::string_view view() const { return {data_.data(), size_}; }

 private:
  std::vector<char> data_;
  std::size_t size_ = 0;
};

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 in the source, so a descriptor is
// closed once.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held before taking the new one, so calling it without an argument closes
  // early, which the spawn code uses for the write ends.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of other programs started by this process. The child
  // still gets its two streams, because dup2 onto stdout and stderr clears the flag on the copies.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return pipe;
}

// Trims white space at both ends first and applies the limit after that, so the dots are added
// only when real text was cut. With limit 1000 the result has at most 1003 bytes.
std::string shorten(std::string_view text, std::size_t limit) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  std::size_t start = 0;
  while (start < end && is_space(text[start])) ++start;
  std::string out(text.substr(start, end - start));
  if (out.size() > limit) {
    out.resize(limit);
    out += "...";
  }
  return out;
}

}  // namespace

// One pass with an explicit index. Quoted and unquoted pieces that touch go into the same word: a
// "b c"d gives the two arguments a and b cd. The in_word flag, not the length of current, tells
// whether a word has begun.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view command) {
  std::vector<std::string> args;
  std::string current;
  bool in_word = false;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (is_space(c)) {
      if (in_word) {
        args.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // built in it.
        current.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected("unterminated single quote");
      current.append(command.substr(i + 1, close - i - 1));
      // Set even when nothing stood between the quotes, so '' yields an empty argument instead of
      // vanishing.
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < command.size()) {
        const char d = command[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash before other characters falls through and is kept, so "a\tb" in double
        // quotes stays four characters long. Before a line feed both characters are dropped, which
        // joins the lines.
        if (d == '\\' && i + 1 < command.size()) {
          const char e = command[i + 1];
          if (e == '\\' || e == '"' || e == '$' || e == '`') {
            current.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        current.push_back(d);
        ++i;
      }
      if (!closed) return std::unexpected("unterminated double quote");
    } else if (c == '\\') {
      if (i + 1 >= command.size()) return std::unexpected("trailing backslash");
      // An escaped line feed outside quotes disappears and does not begin a word, so a
      // continuation between two arguments adds no empty one.
      if (command[i + 1] != '\n') {
        current.push_back(command[i + 1]);
        in_word = true;
      }
      i += 2;
    } else {
      current.push_back(c);
      in_word = true;
      ++i;
    }
  }
  // The last word has no white space after it to end it, so it is stored here.
  if (in_word) args.push_back(std::move(current));
  if (args.empty()) return std::unexpected("the command is empty");
  return args;
}

CredentialsResult<Credentials> parse_process_credentials_output(std::string_view output) {
  auto parsed = parse_json(output);
  if (!parsed || !parsed->is_object()) {
    // The document has not been handed to WipedJson yet on this path, so strings in a non-object
    // value such as an array are wiped by hand.
    if (parsed) wipe_json_strings(*parsed);
    return std::unexpected(provider_error("credential_process printed no JSON object"));
  }
  WipedJson doc(std::move(*parsed));
  auto version = doc->find("Version");
  // The type is tested before the value is fetched. The string "1" and the number 1.0 are refused,
  // as neither is a JSON integer.
  if (version == doc->end() || !version->is_number_integer() || version->get<long long>() != 1) {
    return std::unexpected(
        provider_error("credential_process printed an unsupported Version (expected 1)"));
  }
  Credentials credentials;
  auto key_id = json_string(*doc, "AccessKeyId");
  auto secret = json_secret(*doc, "SecretAccessKey");
  if (!key_id || key_id->empty()) {
    return std::unexpected(provider_error("credential_process output has no AccessKeyId"));
  }
  if (!secret || secret->empty()) {
    return std::unexpected(provider_error("credential_process output has no SecretAccessKey"));
  }
  credentials.access_key_id = std::move(*key_id);
  credentials.secret_access_key = std::move(*secret);
  if (auto token = json_secret(*doc, "SessionToken")) credentials.session_token = std::move(*token);
  // A missing or null Expiration leaves the field unset. One that is present but unreadable is an
  // error, so a bad date is not mistaken for credentials without an end.
  if (auto it = doc->find("Expiration"); it != doc->end() && !it->is_null()) {
    std::optional<std::chrono::system_clock::time_point> expiration;
    if (it->is_string()) expiration = parse_iso8601(it->get_ref<const std::string&>());
    if (!expiration) {
      return std::unexpected(provider_error(
          "credential_process output has an invalid Expiration (expected RFC 3339)"));
    }
    credentials.expiration = expiration;
  }
  if (auto account = json_string(*doc, "AccountId")) credentials.account_id = std::move(*account);
  credentials.provider_name = std::string(kProviderName);
  return credentials;
}

ProcessCredentialsProvider::ProcessCredentialsProvider(std::string command,
                                                       ProcessCredentialsOptions options)
    : command_(std::move(command)), options_(options) {}

CredentialsResult<Credentials> ProcessCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  auto args = split_command_line(command_);
  if (!args) {
    return std::unexpected(CredentialsError{CredentialsErrorKind::InvalidConfiguration,
                                            "credential_process could not be read",
                                            {args.error()}});
  }
  // posix_spawnp takes mutable pointers with a null at the end. They point into the strings of
  // args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (auto& arg : *args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string program = (*args)[0];

  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) {
    return std::unexpected(
        provider_error("credential_process could not be started", {std::strerror(errno)}));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so a timeout can end the program together
  // with whatever it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  // An ignored signal stays ignored across exec. SIGPIPE is put back to its default so that the
  // program behaves as usual even if this process ignores it.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its copies of the write ends. While they are open, the reads below would
  // not reach end of file after the program exits.
  out->write.reset();
  err->write.reset();
  // posix_spawnp returns the error number itself instead of setting errno, so strerror gets the
  // return value.
  if (spawned != 0) {
    return std::unexpected(
        provider_error("credential_process could not be started",
                       {"running " + program + " failed: " + std::strerror(spawned)}));
  }

  // One byte more than the limit makes excess visible: with a limit of 100, a 101st byte fits, and
  // the size check after the reads then reports too much output.
  WipedBuffer stdout_data(options_.max_output_bytes + 1);
  std::string stderr_data;
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  bool out_open = true;
  bool err_open = true;
  bool too_large = false;
  enum class Stop { None, TimedOut, Cancelled } stop = Stop::None;

  const auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  while ((out_open || err_open) && stop == Stop::None && !too_large) {
    if (cancel.is_cancelled()) {
      stop = Stop::Cancelled;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stop = Stop::TimedOut;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out->read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {err->read.get(), POLLIN, 0};
    // Waits at most 50 ms at a time, so a cancellation is noticed soon even while the program is
    // silent. A remainder below one millisecond gives 0, and the next round finds the deadline
    // passed or tries again.
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 50)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < count && ready > 0; ++k) {
      // A hang-up counts as readable, because data may still be in the pipe; read returns 0 once
      // it is drained, and that closes the stream here.
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (fds[k].fd == out->read.get()) {
        // A read of size 0 returns 0, which would look like end of file, so a full buffer is
        // caught first.
        if (stdout_data.free_size() == 0) {
          too_large = true;
          break;
        }
        const ssize_t n = ::read(fds[k].fd, stdout_data.free_space(), stdout_data.free_size());
        if (n > 0) {
          stdout_data.grow(static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          out_open = false;
        }
      } else {
        char chunk[1024];
        const ssize_t n = ::read(fds[k].fd, chunk, sizeof chunk);
        if (n > 0) {
          if (stderr_data.size() < kMaxStderrBytes)
            stderr_data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          err_open = false;
        }
      }
    }
    if (stdout_data.view().size() > options_.max_output_bytes) too_large = true;
  }

  // Both streams closed: the program is about to exit; give it until the
  // deadline to do so.
  int status = 0;
  bool reaped = false;
  // Closing both streams is not the same as exiting. Polling with WNOHANG, instead of a blocking
  // wait, keeps the deadline and the token in force here too.
  if (stop == Stop::None && !too_large) {
    while (true) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        reaped = true;
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (cancel.is_cancelled()) {
        stop = Stop::Cancelled;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        stop = Stop::TimedOut;
        break;
      }
      cancel.wait_for(std::chrono::milliseconds(10));
    }
  }
  // Reached after a timeout, a cancellation, too much output or a failed wait. The kill comes
  // first so that the blocking waitpid can finish, and the reaping leaves no zombie.
  if (!reaped) {
    kill_group();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  if (stop == Stop::TimedOut) {
    return std::unexpected(CredentialsError{CredentialsErrorKind::ProviderTimedOut,
                                            "credential_process did not finish within " +
                                                std::to_string(options_.timeout.count() / 1000) +
                                                " seconds",
                                            {}});
  }
  if (stop == Stop::Cancelled)
    return std::unexpected(provider_error("loading credentials was cancelled"));
  if (too_large) {
    return std::unexpected(provider_error("credential_process printed more than " +
                                          std::to_string(options_.max_output_bytes) + " bytes"));
  }
  // The stop reasons were handled above, since the SIGKILL sent for them would otherwise be
  // reported as the program's own failure.
  if (WIFSIGNALED(status)) {
    return std::unexpected(
        provider_error("credential_process failed",
                       {program + " was ended by signal " + std::to_string(WTERMSIG(status))}));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::vector<std::string> causes{program + " exited with status " +
                                    std::to_string(WEXITSTATUS(status))};
    if (std::string text = shorten(stderr_data, 1000); !text.empty())
      causes.push_back(std::move(text));
    return std::unexpected(provider_error("credential_process failed", std::move(causes)));
  }
  // The view points into stdout_data, which is wiped when this function returns, so the parser
  // must not keep references to it.
  return parse_process_credentials_output(stdout_data.view());
}

}  // namespace orvane::sdk
