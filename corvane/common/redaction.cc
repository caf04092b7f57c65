#include "common/redaction.h"

#include <algorithm>
#include <array>

#include "common/code_points.h"

namespace corvane {

namespace {

constexpr std::string_view kMask = "***";
constexpr size_t kNone = std::string_view::npos;

// Byte length of the first `n` characters of `text` (all of it when shorter).
size_t bytes_of_first(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

// Where redacted text goes: all of it, or its first `limit` characters while
// the rest is only counted (a log line's text never needs more, so a huge
// reply costs a scan, not a copy).
class Sink {
 public:
  explicit Sink(size_t limit) : limit_(limit) {}

  void put(std::string_view piece) {
    if (piece.empty()) return;
    size_t count = code_points(piece);
    if (kept_ + count <= limit_) {
      out_.append(piece);
      kept_ += count;
    } else if (kept_ < limit_) {
      out_.append(piece.substr(0, bytes_of_first(piece, limit_ - kept_)));
      kept_ = limit_;
    }
    total_ += count;
  }

  // Nothing further can be kept.
  bool full() const { return kept_ >= limit_; }
  size_t total() const { return total_; }

  // What was kept; when more was put than kept, cut so that the note fits
  // within the limit too.
  std::string finish(bool with_note) {
    if (total_ <= limit_ || !with_note) return std::move(out_);
    size_t room = kept_before_note(total_, limit_);
    out_.resize(bytes_of_first(out_, room));
    out_ += left_out_note(total_ - room);
    return std::move(out_);
  }

 private:
  std::string out_;
  size_t limit_, kept_ = 0, total_ = 0;
};

// ---- held values ----

// Every occurrence of every held value (of at least kShortestHeld
// characters) masked. Overlapping or touching occurrences, of one value or
// of several, are masked as one run, so no part of any of them is left.
// Returns `text` itself when nothing is found; else the text in `storage`.
std::string_view without_held(std::string_view text, const std::vector<std::string>& held, std::string& storage) {
  std::vector<std::string_view> wanted;
  for (const std::string& value : held)
    if (code_points(value) >= kShortestHeld) wanted.emplace_back(value);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<size_t> next(wanted.size());
  bool any = false;
  for (size_t k = 0; k < wanted.size(); ++k) {
    next[k] = text.find(wanted[k]);
    any |= next[k] != kNone;
  }
  if (!any) return text;

  storage.clear();
  storage.reserve(text.size());
  size_t copied = 0;
  for (;;) {
    size_t start = *std::min_element(next.begin(), next.end());
    if (start == kNone) break;
    size_t end = start;
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t k = 0; k < wanted.size(); ++k) {
        while (next[k] != kNone && next[k] <= end) {
          end = std::max(end, next[k] + wanted[k].size());
          next[k] = text.find(wanted[k], next[k] + 1);
          grew = true;
        }
      }
    }
    storage.append(text.substr(copied, start - copied));
    storage.append(kMask);
    copied = end;
  }
  storage.append(text.substr(copied));
  return storage;
}

// ---- credential-shaped text ----

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '"' || c == '\''; }

// Where a bare value ends: at white space, or at what closes or separates
// it in the texts that quote values (JSON, reprs, query strings, headers).
bool ends_bare_value(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\f':
    case '\v':
    case ',':
    case ';':
    case '&':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '\\':
      return true;
    default:
      return false;
  }
}

// The last word of a name, lower case: "qor-api-key" -> "key",
// "accessToken" -> "token", "APIKey" -> "apikey", "token_cost" -> "cost".
std::string last_word(std::string_view name) {
  std::string word;
  char before = 0;
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.') {
      if (!word.empty()) word.clear();
      before = c;
      continue;
    }
    if (upper(c) && lower(before)) word.clear();
    word.push_back(to_lower(c));
    before = c;
  }
  return word;
}

bool names_a_credential(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kWords = {
      "key",         "apikey",     "token",       "password",      "passwd",       "pwd",         "secret",
      "passphrase",  "credential", "credentials", "authorization", "cookie",       "accesskey",   "secretkey",
      "accesstoken", "authtoken",  "privatekey",  "clientsecret",  "sessiontoken", "refreshtoken"};
  std::string word = last_word(name);
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

bool is_word(std::string_view name, std::string_view word) {
  if (name.size() != word.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (to_lower(name[i]) != word[i]) return false;
  return true;
}

// Schemes whose word stays readable before the credential it introduces.
bool auth_scheme(std::string_view word) {
  for (std::string_view scheme : {"bearer", "basic", "token", "digest", "negotiate", "apikey"})
    if (is_word(word, scheme)) return true;
  return false;
}

struct Span {
  size_t from = kNone, to = kNone;  // the bytes to mask
  explicit operator bool() const { return from != kNone && to > from; }
};

size_t bare_end(std::string_view text, size_t at) {
  while (at < text.size() && !ends_bare_value(text[at])) ++at;
  return at;
}

// Where a value in an address's query ends: at the next parameter, the
// fragment, white space, or what closes the text quoting the address.
// Parentheses, commas and the like are plain characters of a query value,
// so a credential holding one is masked whole.
size_t query_value_end(std::string_view text, size_t at) {
  size_t end = text.find_first_of("&# \t\r\n\f\v\"'\\<>", at);
  return end == kNone ? text.size() : end;
}

size_t skip_blanks(std::string_view text, size_t at) {
  while (at < text.size() && blank(text[at])) ++at;
  return at;
}

// The value of a setting that starts at `at`: between quotes (plain or
// backslash-escaped, as in a JSON text inside a repr), to the end of its
// line when the closing quote is missing; else a bare run.
Span value_at(std::string_view text, size_t at, bool authorization) {
  if (at >= text.size()) return {};
  std::string_view opening;
  if (quote(text[at]))
    opening = text.substr(at, 1);
  else if (text[at] == '\\' && at + 1 < text.size() && quote(text[at + 1]))
    opening = text.substr(at, 2);
  if (!opening.empty()) {
    size_t from = at + opening.size();
    size_t to = text.find(opening, from);
    if (to == kNone) to = std::min(text.find_first_of("\r\n", from), text.size());
    return {from, to};
  }
  if (authorization) {
    // "Authorization: Bearer abc": the scheme stays, its credential goes.
    size_t word_end = at;
    while (word_end < text.size() && name_char(text[word_end])) ++word_end;
    size_t next = skip_blanks(text, word_end);
    if (word_end > at && next > word_end && auth_scheme(text.substr(at, word_end - at)) && next < text.size() &&
        !ends_bare_value(text[next]))
      at = next;
  }
  return {at, bare_end(text, at)};
}

// A credential shape whose name is the word [start, end): "Bearer <token>",
// or "<credential name> = <value>" (":" too, with the name possibly closed
// by a quote first). What to mask, if anything.
Span shape_at(std::string_view text, size_t start, size_t end) {
  std::string_view name = text.substr(start, end - start);
  if (is_word(name, "bearer")) {
    size_t at = skip_blanks(text, end);
    if (at == end) return {};
    return {at, bare_end(text, at)};
  }
  if (!names_a_credential(name)) return {};
  size_t at = end;
  if (at + 1 < text.size() && text[at] == '\\' && quote(text[at + 1]))
    at += 2;
  else if (at < text.size() && quote(text[at]))
    at += 1;
  at = skip_blanks(text, at);
  if (at >= text.size()) return {};
  char separator = text[at];
  if (separator != '=' && separator != ':') return {};
  std::string_view after = text.substr(at + 1, 2);
  // In an address's query ("?token=abc", "&api_key==x"), everything after
  // a name's first "=" is its value, up to the next parameter.
  bool in_query = start > 0 && (text[start - 1] == '?' || text[start - 1] == '&');
  if (separator == '=' && in_query) return {at + 1, query_value_end(text, at + 1)};
  if (separator == '=' && after.substr(0, 1) == "=") return {};  // a comparison
  if (separator == ':' && (after.substr(0, 1) == ":" || after == "//")) return {};  // a scope or a scheme
  return value_at(text, skip_blanks(text, at + 1), last_word(name) == "authorization");
}

// ---- the scan ----

// Writes `text` to `sink` with every address's user-info and every
// credential shape masked. Stops early once the sink is full when no note
// needs the total.
void scan(std::string_view text, Sink& sink, bool counting) {
  size_t copied = 0, i = 0;
  auto mask = [&](size_t from, size_t to) {
    sink.put(text.substr(copied, from - copied));
    sink.put(kMask);
    copied = to;
  };
  while (i < text.size()) {
    if (!counting && sink.full()) return;
    char c = text[i];
    if (c == ':' && text.compare(i, 3, "://") == 0) {
      size_t start = i + 3;
      size_t at = userinfo_end(text, start);
      if (at != kNone && at > start) {
        mask(start, at);
        i = at + 1;
      } else {
        i = start;
      }
      continue;
    }
    if (name_char(c) && (i == 0 || !name_char(text[i - 1]))) {
      size_t end = i;
      while (end < text.size() && name_char(text[end])) ++end;
      if (Span span = shape_at(text, i, end)) {
        mask(span.from, span.to);
        i = span.to;
      } else {
        i = end;
      }
      continue;
    }
    ++i;
  }
  sink.put(text.substr(copied));
}

std::string run(std::string_view prefix, std::string_view text, const std::vector<std::string>& held, size_t limit,
                bool with_note) {
  std::string storage;
  std::string_view clean = without_held(text, held, storage);
  Sink sink(limit);
  sink.put(prefix);
  scan(clean, sink, with_note);
  return sink.finish(with_note);
}

}  // namespace

std::string left_out_note(size_t n) { return " ... (" + std::to_string(n) + " more characters left out)"; }

size_t kept_before_note(size_t total, size_t limit) {
  // The note for everything is at least as long as the final one; then as
  // much text as still leaves room for its note.
  auto note_size = [&](size_t room) { return code_points(left_out_note(total - room)); };
  size_t room = limit - std::min(limit, note_size(0));
  while (room < limit && room + 1 + note_size(room + 1) <= limit) ++room;
  return room;
}

size_t userinfo_end(std::string_view text, size_t start) {
  size_t end = text.find_first_of("/?# \t\r\n\f\v", start);
  if (end == kNone) end = text.size();
  size_t at = text.substr(start, end - start).rfind('@');
  return at == kNone ? kNone : start + at;
}

std::string redacted(std::string_view text, const std::vector<std::string>& held) {
  return run({}, text, held, kNone, false);
}

std::string redacted_line(std::string_view prefix, std::string_view text, const std::vector<std::string>& held,
                          size_t limit) {
  return run(prefix, text, held, limit, true);
}

std::string redacted_prefix(std::string_view text, const std::vector<std::string>& held, size_t n) {
  return run({}, text, held, n, false);
}

std::string capped(std::string line, size_t limit) {
  if (line.size() <= limit) return line;  // bytes bound characters
  Sink sink(limit);
  sink.put(line);
  return sink.finish(true);
}

}  // namespace corvane
