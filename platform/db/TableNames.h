#pragma once
// Which of a database's tables a name means.
//
// The comparison matches table names with TextEquals, which ignores letter case, so
// every driver must find a table by the same rule, or a table that Compare matched
// would then be "not found" when its fields are read:
//  - a table spelt exactly (byte for byte) as asked is always the one meant;
//  - otherwise the one table that TextEquals calls equal to the name;
//  - when no table is spelt exactly and several are equal to the name by letter case
//    only (possible on MariaDB with case-sensitive table names, or in SQLite for
//    names that differ outside ASCII), the name is ambiguous: no table is picked, and
//    the caller reports it with AmbiguousTableMessage.
#include "platform/db/RecordSet.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The longest table or field name taken from a database, in bytes. MySQL and MariaDB
// allow 64 characters (256 bytes in utf8mb4); SQLite sets no limit, but no real design
// has names of kilobytes. A longer name is refused before it reaches a list or is sent
// back in a request: a name of megabytes would freeze the window while it is painted
// and travel in every request about its table.
constexpr std::size_t kMaxNameBytes = 4096;

// "" when every name of a list read from a database fits; otherwise the message for the
// first that does not. `what` says which kind of name ("table", "field"), `where` where
// it stands (for example "in database \"shop\"", "of table \"t\" in database \"shop\"").
std::string CheckNameLengths(const std::vector<std::string>& names, const std::string& what,
                             const std::string& where);
// The same for the names in column `column` of `rows` (a list as a driver read it),
// without copying them.
std::string CheckNameLengths(const std::vector<RecordSet::Row>& rows, size_t column, const std::string& what,
                             const std::string& where);

// "" when `table`, a name asked for (whose fields are to be read), fits; otherwise the
// message, the same in every driver. A driver checks it before any request, so that a
// longer name is never looked for or sent to a server.
std::string CheckAskedTableName(const std::string& table);

struct TableNameMatch {
    enum class Kind { Found, NotFound, Ambiguous };
    Kind kind = Kind::NotFound;
    std::string name;                    // the table meant, when Found
    std::vector<std::string> candidates; // the tables equal by letter case, when Ambiguous
};

// Resolves `wanted` among `tables` (each name once) by the rule above.
TableNameMatch ResolveTableName(const std::string& wanted, const std::vector<std::string>& tables);

// The message for an ambiguous name, naming the candidates; `where` ends the first
// sentence (for example "in database \"shop\"").
std::string AmbiguousTableMessage(const std::string& wanted, const std::vector<std::string>& candidates,
                                  const std::string& where);

} // namespace platform
