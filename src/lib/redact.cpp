#include "lib/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "lib/known_secrets.hpp"
#include "lib/utf8.hpp"

namespace orvane {

namespace {

// One decoded character with the span of its bytes in the input, so text
// outside the matches is copied byte for byte.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t length;
};

// Strict decoding: a byte that starts no valid sequence (an overlong form
// such as C1 81, a lone continuation byte, a surrogate) is one U+FFFD, a
// boundary, and never reads as the ASCII letter it would spell.
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    chars.push_back({c.cp, i, c.size});
    i += c.size;
  }
  return chars;
}

bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_alnum(char32_t c) { return is_upper(c) || is_lower(c) || is_digit(c); }
bool is_key_char(char32_t c) { return is_upper(c) || is_digit(c); }
bool is_secret_char(char32_t c) { return is_alnum(c) || c == '+' || c == '/'; }
bool is_name_char(char32_t c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }
bool is_line_end(char32_t c) { return c == '\r' || c == '\n'; }
char32_t ascii_lower(char32_t c) { return is_upper(c) ? c + 32 : c; }

constexpr std::array<std::string_view, 8> kKeyPrefixes{"AKIA", "ASIA", "AIDA", "AROA",
                                                       "AGPA", "ANPA", "ANVA", "APKA"};

// Query parameters of presigned URLs whose values are credentials or
// signatures of any length; matched ASCII case-insensitively.
constexpr std::array<std::string_view, 3> kSignedParams{"X-Amz-Security-Token=", "X-Amz-Credential=",
                                                        "X-Amz-Signature="};

// Words that name a secret when they end a name ("aws_session_token",
// "client_secret", "SessionToken", "db_password", "db_pass", "pwd",
// "Proxy-Authorization").
constexpr std::array<std::string_view, 15> kSecretWords{
    "secret",     "token",     "password",  "passwd",     "pass",          "pwd",      "pw",       "passphrase",
    "apikey",     "privatekey", "secretkey", "accesskey", "accountkey", "authorization", "signature"};
// Words before a final "token" that make it a listing's place, not a
// credential ("NextContinuationToken", "NextToken", "PageToken"): its value
// says where the next page begins and stays readable.
constexpr std::array<std::string_view, 4> kPageTokenWords{"continuation", "next", "page", "pagination"};
// Words that make a final "key" a secret ("aws_secret_access_key",
// "x-api-key", "sse_customer_key"); "key" alone is an object key.
constexpr std::array<std::string_view, 14> kKeyQualifiers{"access",     "secret", "private", "api",  "account",
                                                          "signing",    "encryption", "customer", "client", "master",
                                                          "auth",       "app",    "application", "shared"};
// Words that begin a sentence after "name:" ("Invalid token: the session
// expired", "Password: Incorrect for this user", "token: Bearer x"): prose,
// not a value, when more text follows. Any other word followed by text is the value
// ("Password: Sunshine was rejected").
constexpr std::array<std::string_view, 27> kProseWords{
    "a",    "an",       "the",     "no",    "not",     "is",      "was",      "has",      "have",
    "this", "that",     "your",    "its",   "for",     "of",      "to",       "in",       "incorrect",
    "invalid", "wrong", "missing", "required", "expired", "rejected", "must", "bearer", "basic"};

// Names whose value is an identifier or a checksum ("VersionId",
// "x-amz-id-2", "uploadId", "x-amz-checksum-sha256", "ETag"), by their last
// word: random-looking as those values are, they stay readable.
constexpr std::array<std::string_view, 13> kIdentifierWords{
    "id", "ids", "marker", "etag", "checksum", "sha1", "sha256", "crc32", "crc32c", "crc64nvme", "md5", "digest",
    "hash"};
// Words after which, with only blanks and perhaps the word "id" between,
// an identifier follows ("upload 2~x3Fg... could not be aborted",
// "version 3/L4kq...", "version id 3/L4kq...").
constexpr std::array<std::string_view, 2> kIdentifierLeadWords{"upload", "version"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Characters that end a value: its delimiters. None of them is a secret
// character or a name character, so masking a value never changes whether
// its neighbours stand free.
bool ends_param_value(char32_t c) {
  return c == '&' || is_blank(c) || is_line_end(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '#' ||
         c == ',' || c == ';';
}
bool ends_bare_value(char32_t c) {
  return ends_param_value(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}';
}

// A value to be replaced by "[redacted]", as character positions.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// A value to be left readable, and where the name that marks it begins.
struct Readable {
  std::size_t name;
  Span value;
};

class Scanner {
 public:
  explicit Scanner(const std::vector<Char>& chars) : c_(chars), n_(chars.size()) {}

  // Every value that a name, a parameter or a shape marks as a secret,
  // found at every position of the text (not only where an earlier match
  // ended), sorted by start.
  std::vector<Span> values() const {
    std::vector<Span> spans;
    auto add = [&](std::optional<Span> s) {
      if (s && s->end > s->begin) spans.push_back(*s);
    };
    for (std::size_t i = 0; i < n_; ++i) {
      add(signed_param_value(i));
      add(secret_pair_value(i));
      add(flag_value(i));
      add(bearer_value(i));
      add(url_password(i));
      add(jwt(i));
      add(xml_element_value(i));
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return spans;
  }

  // Values that a name marks as an identifier or a checksum, sorted by
  // start: the random-run rule leaves them alone. Each keeps where its name
  // begins: a mask over the name undoes it.
  std::vector<Readable> readable_values() const {
    std::vector<Readable> spans;
    for (std::size_t i = 0; i < n_; ++i) {
      if (auto r = identifier_value(i); r && r->value.end > r->value.begin) spans.push_back(*r);
    }
    return spans;
  }

  bool boundary_before(std::size_t i) const { return i == 0 || !is_secret_char(c_[i - 1].cp); }
  bool boundary_at(std::size_t j) const { return j >= n_ || !is_secret_char(c_[j].cp); }

  // A free-standing access key id (a known prefix and 16 key characters)
  // at `i`.
  bool key_id_at(std::size_t i) const {
    if (i + 20 > n_ || !boundary_before(i)) return false;
    // The credential scope of a signature ("Credential=AKIA.../20130524/
    // us-east-1/s3/aws4_request") follows the id with "/".
    const bool scoped = i + 20 < n_ && c_[i + 20].cp == '/' && i >= 11 && matches_at(i - 11, "Credential=", true);
    if (!boundary_at(i + 20) && !scoped) return false;
    bool prefix = false;
    for (auto p : kKeyPrefixes) prefix = prefix || matches_at(i, p, /*fold=*/false);
    for (std::size_t k = i + 4; k < i + 20 && prefix; ++k) prefix = is_key_char(c_[k].cp);
    return prefix;
  }

  // The end of a free-standing run of secret characters at `i` that is to
  // be masked, or nothing. Runs of exactly 40 characters with all three
  // kinds (a secret access key) are masked unless they read as a path;
  // longer or shorter runs only when they read as random: hexadecimal of
  // 48 digits or more (the 64-digit secrets of S3-compatible services), or
  // 32 characters or more of mixed case and digits that change kind often.
  // ETags and MD5 sums (32 hex digits), UUIDs (hyphenated), paths and
  // word-like keys stay. Up to two "=" of padding go with a random run
  // when nothing but a boundary follows them.
  std::optional<std::size_t> secret_run_end(std::size_t i) const {
    if (!boundary_before(i) || !is_secret_char(c_[i].cp)) return std::nullopt;
    std::size_t end = i;
    bool upper = false, lower = false, digit = false, hex = true, slash = false;
    while (end < n_ && is_secret_char(c_[end].cp)) {
      const char32_t ch = c_[end].cp;
      upper = upper || is_upper(ch);
      lower = lower || is_lower(ch);
      digit = digit || is_digit(ch);
      hex = hex && is_hex(ch);
      slash = slash || ch == '/';
      ++end;
    }
    const std::size_t length = end - i;
    const bool mixed = upper && lower && digit;
    if (reads_as_names(i, end)) return std::nullopt;
    if (length == 40) {
      if (mixed && !(slash && kind_changes_per_mille(i, end) < 250)) return end;
      return std::nullopt;
    }
    const bool random = (hex && length >= 48 && digit && (upper || lower)) ||
                        (length >= 32 && mixed && kind_changes_per_mille(i, end) >= 400);
    if (!random) return std::nullopt;
    std::size_t padded = end;
    while (padded < n_ && padded - end < 2 && c_[padded].cp == '=') ++padded;
    if (padded < n_ && (is_secret_char(c_[padded].cp) || c_[padded].cp == '=')) padded = end;
    return padded;
  }

 private:
  bool matches_at(std::size_t i, std::string_view word, bool fold) const {
    if (i + word.size() > n_) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char32_t a = c_[i + k].cp;
      char32_t b = static_cast<unsigned char>(word[k]);
      if (fold ? ascii_lower(a) != ascii_lower(b) : a != b) return false;
    }
    return true;
  }

  // Whether the run c[from..to) reads as names: every part between "/" and
  // "+" is a word or camel-case words, in capitals or not, with digits at
  // its start or end ("QuarterlyFinancialReportForBoardMeeting2",
  // "Backups/Server01/Disk02/Part03", "IMG123"), and its lower-case letters
  // run to three and more on average, as words do. Digits between letters
  // ("QuarterlyFinanceReport2024DraftVersion3b", "Notes2023Q4Final7x9") are
  // names too when at least three letters in four belong to words of four
  // letters or more ("Report", "draft"). Random text changes case every
  // letter or two, so it seldom holds such a word at all.
  bool reads_as_names(std::size_t from, std::size_t to) const {
    std::size_t lower = 0, lower_runs = 0, letters = 0, word_letters = 0;
    bool inner_digits = false;
    for (std::size_t part = from; part < to;) {
      std::size_t part_end = part;
      while (part_end < to && is_alnum(c_[part_end].cp)) ++part_end;
      std::size_t letters_from = part;
      while (letters_from < part_end && is_digit(c_[letters_from].cp)) ++letters_from;
      std::size_t letters_to = part_end;
      while (letters_to > letters_from && is_digit(c_[letters_to - 1].cp)) --letters_to;
      std::size_t upper_run = 0;
      for (std::size_t k = letters_from; k < letters_to; ++k) {
        const char32_t ch = c_[k].cp;
        if (is_digit(ch)) {
          inner_digits = true;
          upper_run = 0;
          continue;
        }
        ++letters;
        upper_run = is_upper(ch) ? upper_run + 1 : 0;
        if (upper_run > 10) return false;  // longer than any acronym
        if (!is_lower(ch)) continue;
        ++lower;
        if (k > letters_from && is_lower(c_[k - 1].cp)) continue;
        // A run of lower-case letters begins: with the capital before it,
        // one word.
        ++lower_runs;
        std::size_t word_end = k;
        while (word_end < letters_to && is_lower(c_[word_end].cp)) ++word_end;
        const std::size_t word_begin = k > letters_from && is_upper(c_[k - 1].cp) ? k - 1 : k;
        if (word_end - word_begin >= 4 && reads_as_word(word_begin, word_end)) {
          word_letters += word_end - word_begin;
        }
      }
      part = part_end + 1;
    }
    if (inner_digits && word_letters * 4 < letters * 3) return false;
    return lower_runs == 0 || lower >= 3 * lower_runs;
  }

  // Whether the letters c[from..to) can be spoken: a vowel among them and
  // never more than five other letters in a row ("Draft", "Strengths"), as
  // words have and random letters seldom do ("Pqzjwvqwds", "Xwhqpwt").
  bool reads_as_word(std::size_t from, std::size_t to) const {
    bool vowel = false;
    std::size_t consonants = 0;
    for (std::size_t k = from; k < to; ++k) {
      const char letter = static_cast<char>(ascii_lower(c_[k].cp));
      const bool v = std::string_view("aeiouy").find(letter) != std::string_view::npos;
      vowel = vowel || v;
      consonants = v ? 0 : consonants + 1;
      if (consonants > 5) return false;
    }
    return vowel;
  }

  // Changes of kind (upper case, lower case, digit) between neighbouring
  // letters and digits of c[from..to), per thousand such pairs; pairs
  // across "/" or "+" do not count, so the separators of a path do not make
  // it look random. Random base64 changes kind at about 620 pairs in a
  // thousand; paths and words far less often.
  std::size_t kind_changes_per_mille(std::size_t from, std::size_t to) const {
    auto kind = [](char32_t ch) { return is_upper(ch) ? 0 : is_lower(ch) ? 1 : 2; };
    std::size_t pairs = 0, changes = 0;
    for (std::size_t k = from + 1; k < to; ++k) {
      if (!is_alnum(c_[k].cp) || !is_alnum(c_[k - 1].cp)) continue;
      ++pairs;
      changes += kind(c_[k].cp) != kind(c_[k - 1].cp);
    }
    return pairs == 0 ? 0 : changes * 1000 / pairs;
  }

  // Whether the name c[from..to) speaks of a secret: its last word does, or
  // it is "key" after a qualifying word. Words are split at "_", "-", "."
  // and at case changes ("SecretAccessKey", "AWSSecretKey").
  std::vector<std::string> name_words(std::size_t from, std::size_t to) const {
    std::vector<std::string> words(1);
    for (std::size_t k = from; k < to; ++k) {
      char32_t ch = c_[k].cp;
      if (!is_alnum(ch)) {
        if (!words.back().empty()) words.emplace_back();
        continue;
      }
      bool starts_word = false;
      if (k > from && is_upper(ch)) {
        char32_t prev = c_[k - 1].cp;
        bool next_lower = k + 1 < to && is_lower(c_[k + 1].cp);
        starts_word = is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower);
      }
      if (starts_word && !words.back().empty()) words.emplace_back();
      words.back().push_back(static_cast<char>(ascii_lower(ch)));
    }
    if (words.back().empty()) words.pop_back();
    return words;
  }
  static bool is_page_token_name(const std::vector<std::string>& words) {
    return words.size() >= 2 && words.back() == "token" && in(kPageTokenWords, words[words.size() - 2]);
  }
  bool is_secret_name(const std::vector<std::string>& words) const {
    if (words.empty()) return false;
    const std::string& last = words.back();
    if (is_page_token_name(words)) return false;
    if (in(kSecretWords, last)) return true;
    return last == "key" && words.size() >= 2 && in(kKeyQualifiers, words[words.size() - 2]);
  }

  // Whether the bare value c[from..to) after "name:" is prose ("token:
  // the session expired", "Password: Incorrect."): a capitalised word that
  // ends a sentence, or one of a few words that more text follows on its
  // line. Any other word is the value ("Password: letmein", "Password:
  // Sunshine was rejected").
  bool is_prose(std::size_t from, std::size_t to) const {
    std::size_t word_end = to;
    while (word_end > from && (c_[word_end - 1].cp == '.' || c_[word_end - 1].cp == '!' ||
                               c_[word_end - 1].cp == '?')) {
      --word_end;
    }
    if (from >= word_end) return false;
    std::string word;
    for (std::size_t k = from; k < word_end; ++k) {
      if (!(is_lower(c_[k].cp) || (k == from && is_upper(c_[k].cp)))) return false;
      word.push_back(static_cast<char>(ascii_lower(c_[k].cp)));
    }
    const bool sentence_end = word_end < to;
    std::size_t next = to;
    while (next < n_ && is_blank(c_[next].cp)) ++next;
    const bool more_text = next > to && next < n_ && !is_line_end(c_[next].cp);
    if (is_upper(c_[from].cp) && sentence_end) return true;
    return in(kProseWords, word) && more_text;
  }

  // A bare or quoted value beginning at `j`: a quoted one ends before its
  // closing quote (or at the end of the text).
  Span value_at(std::size_t j, bool& quoted) const {
    quoted = j < n_ && (c_[j].cp == '"' || c_[j].cp == '\'');
    if (quoted) {
      const char32_t quote = c_[j].cp;
      std::size_t k = ++j;
      while (k < n_ && c_[k].cp != quote) k += (quote == '"' && c_[k].cp == '\\') ? 2 : 1;
      return {j, std::min(k, n_)};
    }
    return {j, bare_value_end(j)};
  }

  // The end of a bare secret value beginning at `j`. It may begin with or
  // hold punctuation ("#Summer2024", "(Xy7pQ2zz)", "Tr0ub#4dor&3xyz",
  // "alpha,beta,gamma42"): it ends at a blank, a line end, a quote, "<" or
  // ">"; at a closing bracket it did not open; and at ",", ";" or "&" only
  // where a blank, the end or a new "name=" follows. A mask ("[redacted]")
  // is such a value and ends where the value it stands for ended.
  std::size_t bare_value_end(std::size_t j) const {
    std::size_t depth = 0;
    std::size_t k = j;
    for (; k < n_; ++k) {
      const char32_t ch = c_[k].cp;
      if (is_blank(ch) || is_line_end(ch) || ch == '"' || ch == '\'' || ch == '<' || ch == '>') break;
      if (ch == '(' || ch == '[' || ch == '{') {
        ++depth;
      } else if (ch == ')' || ch == ']' || ch == '}') {
        if (depth == 0) break;
        --depth;
      } else if ((ch == ',' || ch == ';' || ch == '&') && item_ends_at(k)) {
        break;
      }
    }
    return k;
  }
  bool item_ends_at(std::size_t k) const {
    const std::size_t next = k + 1;
    if (next >= n_ || is_blank(c_[next].cp) || is_line_end(c_[next].cp)) return true;
    std::size_t end = next;
    while (end < n_ && is_name_char(c_[end].cp)) ++end;
    return end > next && end < n_ && (c_[end].cp == '=' || c_[end].cp == ':');
  }

  // Presigned URL parameters: "X-Amz-Signature=value".
  std::optional<Span> signed_param_value(std::size_t i) const {
    for (auto name : kSignedParams) {
      if (!matches_at(i, name, /*fold=*/true)) continue;
      std::size_t j = i + name.size();
      std::size_t k = j;
      while (k < n_ && !ends_param_value(c_[k].cp)) ++k;
      return Span{j, k};
    }
    return std::nullopt;
  }

  // A name starting at `i` (nothing of a name just before it): its end.
  std::optional<std::size_t> name_at(std::size_t i) const {
    if (i > 0 && is_name_char(c_[i - 1].cp)) return std::nullopt;
    std::size_t end = i;
    while (end < n_ && is_name_char(c_[end].cp)) ++end;
    if (end == i) return std::nullopt;
    return end;
  }

  // A secret-named pair at `i` ("name=value", "name = value", "name:
  // value", "\"name\": \"value\"", "Authorization: Bearer value").
  std::optional<Span> secret_pair_value(std::size_t i) const {
    auto name_end = name_at(i);
    if (!name_end) return std::nullopt;
    std::size_t j = *name_end;
    if (j < n_ && (c_[j].cp == '"' || c_[j].cp == '\'')) ++j;
    while (j < n_ && is_blank(c_[j].cp)) ++j;
    if (j >= n_ || (c_[j].cp != '=' && c_[j].cp != ':')) return std::nullopt;
    const bool colon = c_[j].cp == ':';
    ++j;
    // "name==" and "scheme://" are not assignments.
    if (j < n_ && (c_[j].cp == '=' || (colon && c_[j].cp == '/'))) return std::nullopt;
    const auto words = name_words(i, *name_end);
    if (!is_secret_name(words)) return std::nullopt;
    while (j < n_ && is_blank(c_[j].cp)) ++j;
    if (words.back() == "authorization") return authorization_value(j);
    // A query parameter's value ends where the URL says ("?token=v#frag"):
    // its own "#" or "&" would have been written %23 and %26.
    if (!colon && i > 0 && (c_[i - 1].cp == '?' || c_[i - 1].cp == '&')) {
      std::size_t k = j;
      while (k < n_ && !ends_param_value(c_[k].cp)) ++k;
      return Span{j, k};
    }
    bool quoted = false;
    Span value = value_at(j, quoted);
    if (!quoted && colon && is_prose(value.begin, value.end)) return std::nullopt;
    return value;
  }

  // An Authorization value: the scheme ("Bearer", "AWS4-HMAC-SHA256") stays
  // readable, everything after it to the end of the line or the closing
  // quote is the credential.
  std::optional<Span> authorization_value(std::size_t j) const {
    std::optional<char32_t> quote;
    if (j < n_ && (c_[j].cp == '"' || c_[j].cp == '\'')) quote = c_[j++].cp;
    std::size_t end = j;
    while (end < n_ && !is_line_end(c_[end].cp) && c_[end].cp != quote) ++end;
    std::size_t scheme_end = j;
    while (scheme_end < end && (is_alnum(c_[scheme_end].cp) || c_[scheme_end].cp == '-')) ++scheme_end;
    std::size_t credential = scheme_end;
    while (credential < end && is_blank(c_[credential].cp)) ++credential;
    // A scheme of at most 19 characters is never masked by another rule (a
    // key id has 20), so it reads the same in the result.
    const std::size_t scheme_length = scheme_end - j;
    if (scheme_length > 0 && scheme_length < 20 && credential > scheme_end && credential < end) {
      return Span{credential, end};
    }
    return Span{j, end};
  }

  // A command-line flag naming a secret and its value as the next word:
  // "--secret-access-key VALUE", "--password 'x y'". "--flag=value" is a
  // pair. The flag is found wherever "--" begins, also right after other
  // text, which a mask may turn into a boundary.
  std::optional<Span> flag_value(std::size_t i) const {
    if (!matches_at(i, "--", /*fold=*/false) || (i > 0 && c_[i - 1].cp == '-')) return std::nullopt;
    std::size_t name_end = i;
    while (name_end < n_ && is_name_char(c_[name_end].cp)) ++name_end;
    std::size_t j = name_end;
    if (j >= n_ || !is_blank(c_[j].cp)) return std::nullopt;
    while (j < n_ && is_blank(c_[j].cp)) ++j;
    if (matches_at(j, "--", /*fold=*/false) || !is_secret_name(name_words(i, name_end))) return std::nullopt;
    bool quoted = false;
    return value_at(j, quoted);
  }

  // "Bearer TOKEN" or "Bearer \"TOKEN\"" wherever it stands. A word of
  // fewer than 16 letters after it is prose ("a Bearer token is required").
  std::optional<Span> bearer_value(std::size_t i) const {
    if (!matches_at(i, "bearer", /*fold=*/true) || !name_at(i) || *name_at(i) != i + 6) return std::nullopt;
    std::size_t j = i + 6;
    if (j >= n_ || !is_blank(c_[j].cp)) return std::nullopt;
    while (j < n_ && is_blank(c_[j].cp)) ++j;
    bool quoted = false;
    Span value = value_at(j, quoted);
    if (quoted) return value;
    bool letters = true;
    for (std::size_t k = value.begin; k < value.end && letters; ++k) letters = is_upper(c_[k].cp) || is_lower(c_[k].cp);
    if (letters && value.end - value.begin < 16) return std::nullopt;
    return value;
  }

  // The password of a URL's user information: "scheme://user:PASSWORD@host".
  // The password may hold "/", ":" and "@" ("https://ann:p/a:s@s@host"): it
  // runs from the first ":" after the user name to the first "@" that a
  // host follows (a name, perhaps a port, then "/", "?", "#" or the URL's
  // end). "host:9000/path" is a port, not a password, unless an "@" comes
  // before the path.
  std::optional<Span> url_password(std::size_t i) const {
    if (!matches_at(i, "://", /*fold=*/false)) return std::nullopt;
    const std::size_t user = i + 3;
    std::size_t colon = user;
    while (colon < n_ && c_[colon].cp != ':') {
      const char32_t ch = c_[colon].cp;
      if (ch == '/' || ch == '@' || ch == '?' || ch == '#' || ends_url(ch)) return std::nullopt;
      ++colon;
    }
    if (colon >= n_) return std::nullopt;
    std::size_t url_end = colon;
    while (url_end < n_ && !ends_url(c_[url_end].cp)) ++url_end;
    std::size_t digits = colon + 1;
    while (digits < url_end && is_digit(c_[digits].cp)) ++digits;
    const bool port = digits > colon + 1 && (digits == url_end || c_[digits].cp == '/' || c_[digits].cp == '?' ||
                                             c_[digits].cp == '#');
    if (port) return std::nullopt;
    for (std::size_t at = colon + 1; at < url_end; ++at) {
      if (c_[at].cp != '@') continue;
      std::size_t host = at + 1;
      while (host < url_end && (is_name_char(c_[host].cp) || c_[host].cp == ':')) ++host;
      if (host > at + 1 && (host == url_end || ends_host(c_[host].cp))) return Span{colon + 1, at};
    }
    return std::nullopt;
  }
  // What may follow a URL's host: its path, query or fragment, or the
  // punctuation of the sentence around the URL.
  static bool ends_host(char32_t ch) {
    return ch == '/' || ch == '?' || ch == '#' || ch == ')' || ch == ']' || ch == '}' || ch == ',' || ch == ';' ||
           ch == '!';
  }
  static bool ends_url(char32_t ch) {
    return is_blank(ch) || is_line_end(ch) || ch == '"' || ch == '\'' || ch == '<' || ch == '>';
  }

  // The text of an XML element whose name speaks of a secret
  // ("<Password>v</Password>", "<SessionToken>v</SessionToken>").
  std::optional<Span> xml_element_value(std::size_t i) const {
    if (c_[i].cp != '<') return std::nullopt;
    std::size_t name_end = i + 1;
    while (name_end < n_ && is_name_char(c_[name_end].cp)) ++name_end;
    if (name_end == i + 1 || name_end >= n_ || c_[name_end].cp != '>') return std::nullopt;
    if (!is_secret_name(name_words(i + 1, name_end))) return std::nullopt;
    std::size_t end = name_end + 1;
    while (end < n_ && c_[end].cp != '<') ++end;
    return Span{name_end + 1, end};
  }

  // An identifier or checksum named at `i`: "name=value", "name: value",
  // "\"name\": \"value\"", "<Name>value<" or "upload value".
  std::optional<Readable> identifier_value(std::size_t i) const {
    auto name_end = name_at(i);
    if (!name_end || !boundary_before(i)) return std::nullopt;
    std::size_t j = *name_end;
    if (j < n_ && (c_[j].cp == '"' || c_[j].cp == '\'' || (c_[j].cp == '>' && i > 0 && c_[i - 1].cp == '<'))) ++j;
    const std::size_t after_name = j;
    while (j < n_ && is_blank(c_[j].cp)) ++j;
    const bool separator = j < n_ && (c_[j].cp == '=' || c_[j].cp == ':');
    if (separator || after_name > *name_end) {
      // Names are split into words only where a value may follow.
      const auto words = name_words(i, *name_end);
      if (words.empty()) return std::nullopt;
      const bool identifier = in(kIdentifierWords, words.back()) || is_page_token_name(words) ||
                              (words.size() >= 2 && words.back() == "2" && words[words.size() - 2] == "id");
      if (!identifier) return std::nullopt;
      if (separator) ++j;
      while (j < n_ && is_blank(c_[j].cp)) ++j;
    } else {
      // "upload v": a lead word alone, then blanks.
      bool lead = false;
      for (auto word : kIdentifierLeadWords) lead = lead || (*name_end - i == word.size() && matches_at(i, word, true));
      if (!lead || j == after_name) return std::nullopt;
      if (matches_at(j, "id", /*fold=*/true) && j + 2 < n_ && is_blank(c_[j + 2].cp)) {
        j += 2;
        while (j < n_ && is_blank(c_[j].cp)) ++j;
      }
    }
    if (j < n_ && (c_[j].cp == '"' || c_[j].cp == '\'')) ++j;
    std::size_t end = j;
    while (end < n_ && !ends_bare_value(c_[end].cp)) ++end;
    return Readable{i, Span{j, end}};
  }

  // A JSON Web Token: "eyJ" (the encoding of '{"') and at least two
  // dot-separated base64url parts, standing free. The span takes every
  // base64 character that follows, so what stands after it is a boundary.
  std::optional<Span> jwt(std::size_t i) const {
    auto token_char = [](char32_t ch) { return is_secret_char(ch) || ch == '_' || ch == '-' || ch == '.'; };
    if (!matches_at(i, "eyJ", /*fold=*/false) || (i > 0 && token_char(c_[i - 1].cp))) return std::nullopt;
    std::size_t end = i;
    while (end < n_ && token_char(c_[end].cp)) ++end;
    while (end > i && c_[end - 1].cp == '.') --end;  // a sentence's full stop
    std::size_t dots = 0;
    for (std::size_t k = i; k < end; ++k) dots += c_[k].cp == '.';
    if (dots == 0) return std::nullopt;
    return Span{i, end};
  }

  const std::vector<Char>& c_;
  std::size_t n_;
};

// The pattern rules: one pass over the input.
std::string redact_patterns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto c = decode(text);
  const std::size_t n = c.size();
  const Scanner scan(c);
  const std::vector<Span> values = scan.values();
  const std::vector<Readable> readable = scan.readable_values();
  std::size_t next_value = 0;
  std::size_t next_readable = 0;
  std::size_t readable_to = 0;  // the end of the readable value that `i` is in
  std::size_t masked_at = 0;    // where the last mask ended, in the input
  std::size_t masked_to = 0;  // the furthest end of the values begun so far
  bool after_mask = false;
  auto copy = [&](std::size_t from, std::size_t to) {
    if (from < to) out.append(text.substr(c[from].offset, c[to - 1].offset + c[to - 1].length - c[from].offset));
  };

  std::size_t i = 0;
  while (i < n) {
    while (next_value < values.size() && values[next_value].begin <= i) {
      masked_to = std::max(masked_to, values[next_value].end);
      ++next_value;
    }
    if (masked_to > i) {
      // A value that runs past the end of the one just masked (a quote
      // opened inside it or at its end): the end's delimiter stays, so the
      // result reads the same way again, and the rest is masked after it.
      if (after_mask) {
        copy(i, i + 1);
        ++i;
        after_mask = false;
        continue;
      }
      out.append("[redacted]");
      i = masked_to;
      masked_at = i;
      after_mask = true;
      continue;
    }
    after_mask = false;
    // An identifier's value is readable only while its name stands whole;
    // a run of exactly 40 (a secret access key's length) is masked even
    // there.
    while (next_readable < readable.size() && readable[next_readable].value.begin <= i) {
      if (readable[next_readable].name >= masked_at) {
        readable_to = std::max(readable_to, readable[next_readable].value.end);
      }
      ++next_readable;
    }
    if (scan.key_id_at(i)) {
      copy(i, i + 4);
      out.append(16, '*');
      i += 20;
      masked_at = i;
      continue;
    }
    if (auto end = scan.secret_run_end(i); end && (i >= readable_to || *end - i == 40)) {
      out.append("[redacted]");
      i = *end;
      masked_at = i;
      continue;
    }
    copy(i, i + 1);
    ++i;
  }
  return out;
}

// At most this many rounds of both rules: each round that changes the text
// masks text that was no mask before, so in practice the second round
// finds nothing; only values remembered with parts of mask texts in them
// could need more.
constexpr int kMaxRounds = 8;

// The remembered secrets of kWholeWordSecretBytes and more first, exactly;
// then the patterns for what the program never saw; then the short
// remembered secrets, as whole words. Short values come last because they
// may be ordinary words ("secret", "token"): masked first they could hide
// the name that marks another value as a secret.
std::string redact_round(std::string_view text) {
  std::string out = redact_patterns(mask_known_secrets(text, KnownSecretLengths::Long));
  if (!has_short_known_secrets()) return out;
  return mask_known_secrets(out, KnownSecretLengths::Short);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  if (!has_known_secrets()) return redact_patterns(text);
  std::string current = redact_round(text);
  // Outside the masks the result is the input's text in order, so a copy of
  // a long remembered value can appear in it only across a mask, and only
  // when the value holds one of the characters masks are made of; and a
  // short value's mask changes what stands beside a word the patterns read.
  // Then all rules run again until nothing changes.
  if (!known_secrets_hold_mask_characters() && !has_short_known_secrets()) return current;
  for (int round = 1; round < kMaxRounds; ++round) {
    std::string next = redact_round(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

}  // namespace orvane
