// The agent row filter: one SELECT statement rewritten so that every table
// it reads yields only one agent's rows. Plain C++ on the statement's text;
// the output is built from its tokens with the conditions put between them,
// so no part of the statement can change how the rest is read.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tabulon {

// A statement the filter cannot restrict; `reason` says why.
struct Refused {
  std::string reason;
};

// `sql` restricted to the rows whose `column` equals `literal` (an SQL text
// literal, quotes included). `semicolon_dropped`: one trailing ";" is
// already gone, so another counts as a second statement. Throws Refused.
std::string restrict_rows(std::string_view sql, bool semicolon_dropped, std::string_view column,
                          std::string_view literal);

// The SQL text literal of `value`: single quotes around it, every single
// quote and every backslash inside doubled.
std::string text_literal(std::string_view value);

}  // namespace corvane::tabulon
