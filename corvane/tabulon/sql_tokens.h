// The one SQL tokenizer of the module, shared by the agent row filter and by
// the statement check of the SQL client. Plain C++ on the statement's UTF-8
// bytes: quoted text, quoted names and words are told apart the way the
// engines agree on, and anything on which they disagree (comments, escapes
// in quoted text, bracket or dollar quoting) is reported, never guessed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tabulon {

enum class Tok : uint8_t {
  Word,    // a name or keyword, unquoted
  Number,  // a numeric literal
  Text,    // '...': a text literal
  Blob,    // X'...': a blob literal, one value
  Name,    // "..." or `...`: a quoted name
  Punct,   // an operator or punctuation, one or two characters
};

// ASCII letters compared without case; other bytes exactly.
inline bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

// Statements longer than this are refused, so that a token takes 12 bytes:
// a large statement's tokens stay in the cache longer.
constexpr size_t kLongestStatement = UINT32_MAX;

struct Token {
  Tok kind;
  uint32_t begin, end;  // byte offsets into the statement
};

// A statement cut into tokens; white space between them is no token, and
// stands in the text between one token's end and the next one's begin.
// `refusal` is empty when the text can be read
// as one SELECT (or WITH ... SELECT) statement that only reads (no TABLE
// read, no locking clause or table hint, no call of a function that writes,
// locks, runs another statement or reaches the server's files, no variable
// assignment), else the reason it cannot.
// A trailing ";" (and any white space after it) is left out of `tokens`
// when `trailing_semicolon` allows one.
struct Statement {
  std::string_view text;
  std::vector<Token> tokens;
  std::string refusal;
  size_t end = 0;  // where the statement ends in `text`: before a dropped ";"

  std::string_view of(const Token& t) const { return text.substr(t.begin, t.end - t.begin); }
  std::string_view of(size_t i) const { return of(tokens[i]); }
  // Whether token i is the word `upper` in any letter case. Most tokens
  // the reader probes are not the word it asks for, so the length and the
  // first letter are compared before the rest.
  bool is_word(size_t i, std::string_view upper) const {
    if (i >= tokens.size() || tokens[i].kind != Tok::Word) return false;
    const Token& t = tokens[i];
    if (t.end - t.begin != upper.size() || (text[t.begin] & ~0x20) != upper[0]) return false;
    return same_word(of(t), upper);
  }
  bool is_punct(size_t i, std::string_view p) const {
    if (i >= tokens.size() || tokens[i].kind != Tok::Punct) return false;
    const Token& t = tokens[i];
    return t.end - t.begin == p.size() && text[t.begin] == p[0] && (p.size() == 1 || text[t.begin + 1] == p[1]) &&
           (p.size() <= 2 || text.compare(t.begin, p.size(), p) == 0);
  }
};

Statement read_select(std::string_view sql, bool trailing_semicolon);

// Whether every byte is a word character: ASCII letter or digit, "_", or a
// byte of a non-ASCII character.
bool word_chars(std::string_view text);

}  // namespace corvane::tabulon
