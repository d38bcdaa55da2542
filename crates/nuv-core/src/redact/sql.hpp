#pragma once
// Finds where a SQL statement starts inside an error text, so that the statement can be cut off.

#include "redact/chars.hpp"

#include <string>

namespace nuv_core::redact {

// Cuts the text at the first SQL statement start. Returns true when a statement was cut:
// `text` then holds what came before it, trailing whitespace removed. A statement keyword at
// the very start counts only when more than digits, ASCII whitespace and `;` follow it, so
// «select 1» and «commit;» stay as they are. Redaction marks are never read as names, count as
// trivial after a keyword at the start, and a keyword just before a closing mark stays.
bool cut_sql(std::u32string& text, const Marks& marks);

}  // namespace nuv_core::redact
